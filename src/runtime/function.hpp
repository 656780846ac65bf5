// The native function type.
//
// Every function and method of the system is an instance of this one type. It looks
// like a Python function to callers, help(), IDEs and FastAPI: it carries __name__,
// __qualname__, __module__, __doc__, __annotations__, __defaults__, __kwdefaults__,
// __globals__, a synthetic __code__ (argument names, and CO_COROUTINE for coroutine
// functions) and __signature__; it binds like a function (tp_descr_get), so it can
// serve as an instance method, or be wrapped in staticmethod.
//
// Arguments are bound by position or keyword, with the interpreter's own TypeError
// wording; the C++ implementation then receives exactly one object per parameter
// (defaults filled in) through `Call`, together with the function's globals (the
// module namespace it was defined in, so names are looked up at each call) and an
// optional closure object.
#pragma once
#include <Python.h>
#include <vector>

#include "runtime/object.hpp"

namespace sw {

struct Call {
    PyObject* globals;          // module namespace (borrowed)
    PyObject* closure;          // optional object given at creation (borrowed, may be NULL)
    PyObject* const* args;      // one per parameter, defaults filled in (borrowed)
    Py_ssize_t nargs;
    PyObject* operator[](Py_ssize_t i) const { return args[i]; }
};

using Impl = Ref (*)(const Call&);

struct Param {
    const char* name;
    Ref annotation;     // null: no annotation
    Ref default_value;  // null: required
};

struct FunctionSpec {
    const char* name;
    const char* qualname = nullptr;  // defaults to name
    const char* doc = nullptr;       // null: no docstring
    std::vector<Param> params = {};
    Ref returns = {};                // null: no return annotation
    bool coroutine = false;
    Ref closure = {};
};

// A new function defined in the module namespace `globals`.
Ref new_function(PyObject* globals, const FunctionSpec& spec, Impl impl);
// The same wrapped in staticmethod, for class namespaces.
Ref new_staticmethod(PyObject* globals, const FunctionSpec& spec, Impl impl);
// Creates the function and binds it in `globals` under its name.
Ref def(PyObject* globals, const FunctionSpec& spec, Impl impl);

}  // namespace sw
