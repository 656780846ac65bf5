// Bodies of the submodules of package `sealwick`, each run over its module namespace.
#pragma once
#include <Python.h>

namespace sealwick {
void utilities_body(PyObject* ns);
void keymanager_body(PyObject* ns);
void encryption_body(PyObject* ns);
void command_body(PyObject* ns);
void cli_body(PyObject* ns);
}  // namespace sealwick
