// The one error rule at the C boundary.
//
// Inside C++, a failed API call throws PyErrOccurred, which means "the Python error
// indicator is set". Every entry point the interpreter calls goes through `boundary`,
// which turns that exception (and any stray C++ exception) back into a NULL/-1 return.
// No C++ exception ever crosses into CPython.
#pragma once
#include <Python.h>
#include <cassert>
#include <exception>
#include <new>

namespace sw {

// Thrown only with the error indicator set; debug builds check that at the throw.
struct PyErrOccurred {
    PyErrOccurred() { assert(PyErr_Occurred() && "PyErrOccurred thrown without a Python error set"); }
};

inline PyObject* require(PyObject* p) { if (!p) throw PyErrOccurred(); return p; }
inline int require_ok(int rc) { if (rc < 0) throw PyErrOccurred(); return rc; }

// Sets a Python exception and throws.
[[noreturn]] inline void raise(PyObject* type, const char* msg) {
    PyErr_SetString(type, msg);
    throw PyErrOccurred();
}
[[noreturn]] void raise_format(PyObject* type, const char* fmt, ...);

// Runs `f` (returning PyObject*, int or similar) and maps exceptions to `fail`.
template <class R, class F>
R boundary(R fail, F&& f) noexcept {
    try {
        return f();
    } catch (const PyErrOccurred&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
    return fail;
}

}  // namespace sw
