// Owning references to Python objects.
//
// Rules of use:
//  - A `Ref` owns exactly one reference (or none). It is released when the Ref dies.
//  - `Ref::steal(p)` takes over a NEW reference (the result of most API calls);
//    `Ref::borrow(p)` takes a BORROWED one and adds a reference of its own.
//  - `get()` lends the pointer without transferring; `release()` hands the reference
//    to the caller (used when returning to the interpreter).
//  - `Ref::take(p)` is `steal` that throws PyErrOccurred when p is NULL: use it around
//    every call that returns a new reference or NULL with an error set.
//  - Never store a raw owning PyObject* in a C++ member; use Ref.
#pragma once
#include <Python.h>
#include <utility>

#include "runtime/error.hpp"

namespace sw {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~Ref() { Py_XDECREF(p_); }
    Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }

    static Ref steal(PyObject* p) noexcept { Ref r; r.p_ = p; return r; }
    static Ref borrow(PyObject* p) noexcept { Py_XINCREF(p); return steal(p); }
    static Ref take(PyObject* p) { if (!p) throw PyErrOccurred(); return steal(p); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { PyObject* p = p_; p_ = nullptr; return p; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept { Py_CLEAR(p_); }

    // `self()`, throwing on error.
    Ref call() const { return take(PyObject_CallNoArgs(p_)); }

private:
    PyObject* p_ = nullptr;
};

}  // namespace sw
