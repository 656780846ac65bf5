// Package `sealwick_serving`: the extension module's entry point.
#include <Python.h>

#include "runtime/package.hpp"
#include "sealwick_serving/modules.hpp"

namespace {

const sw::Submodule submodules[] = {
    {"main", sealwick_serving::main_body},
    {"client_example", sealwick_serving::client_example_body},
};
const sw::PackageDef package_def = {"sealwick_serving", submodules, sizeof(submodules) / sizeof(submodules[0]),
                                    nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_sealwick_serving(void) {
    return sw::init_package(package_def);
}
