// Bodies of the submodules of package `sealwick_serving`.
#pragma once
#include <Python.h>

namespace sealwick_serving {
void main_body(PyObject* ns);
void client_example_body(PyObject* ns);
}  // namespace sealwick_serving
