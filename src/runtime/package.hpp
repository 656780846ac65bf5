// Submodules that live inside one shared object.
//
// The package module gets one `__path__` entry (the shared object's directory joined
// with the package name) and a `sys.path_hooks` hook that accepts exactly that entry.
// The hook's path-entry finder answers find_spec, invalidate_caches and iter_modules;
// its loader lets the interpreter create a default module and then runs the
// submodule's body (a C++ function over the module namespace) in exec_module.
// `get_code` returns a one-line code object that runs the same body over globals(),
// which is what `python -m package.submodule` needs from runpy.
#pragma once
#include <Python.h>
#include <cstddef>

namespace sw {

using Body = void (*)(PyObject* ns);  // throws PyErrOccurred

struct Submodule {
    const char* name;  // unqualified, e.g. "keymanager"
    Body body;
};

struct PackageDef {
    const char* name;  // e.g. "sealwick"
    const Submodule* submodules;
    size_t count;
};

// Called at the start of the package's exec slot. Throws PyErrOccurred.
void install_package(PyObject* package, const PackageDef* def);

}  // namespace sw
