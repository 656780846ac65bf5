// Packages whose submodules live inside one shared object.
//
// `init_package` is the whole of a deliverable's PyInit: it declares the module (multi-
// phase init, its stance on sub-interpreters and the GIL) and, in the exec slot,
// installs the import machinery for the submodules and then runs the package body.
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
    Body body;  // the package's own initialisation, run after the machinery is installed; may be null
};

// The result of PyInit_<name>. `def` must be static.
PyObject* init_package(const PackageDef& def);

}  // namespace sw
