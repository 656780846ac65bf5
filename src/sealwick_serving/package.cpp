// Package `sealwick_serving`: the extension module's entry point.
#include <Python.h>

#include "runtime/package.hpp"
#include "runtime/util.hpp"
#include "sealwick_serving/modules.hpp"

namespace {

// Python's import calls PyInit_sealwick_serving, which returns just the module definition; the
// exec slot then runs exec_package, which installs the submodules listed here with their body
// functions.
const sw::Submodule submodules[] = {
    {"main", sealwick_serving::main_body},
    {"client_example", sealwick_serving::client_example_body},
};
const sw::PackageDef package_def = {"sealwick_serving", submodules, sizeof(submodules) / sizeof(submodules[0])};

int exec_package(PyObject* module) {
    // C++ exceptions must not cross into the interpreter's C code; -1 is how an exec slot reports
    // failure.
    return sw::boundary<int>(-1, [&] {
        sw::install_package(module, &package_def);
        return 0;
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, (void*)exec_package},
    {0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "sealwick_serving", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_sealwick_serving(void) {
    return PyModuleDef_Init(&module_def);
}
