// Native awaitable returned by coroutine functions.
//
// One object serves as the awaitable and as its own __await__ iterator, so that it is
// also a collections.abc.Coroutine (asyncio.run and ensure_future accept it). It runs
// like a coroutine whose body is `start; r = await inner; return finish(r)`:
//  - the first send (None only) calls `start`, which creates the inner awaitable;
//    nothing runs before that, so an awaitable that is never driven leaves nothing
//    behind;
//  - while waiting, send / throw / close are forwarded to the inner awaitable's
//    iterator the way CPython's `yield from` forwards them (PyIter_Send; `throw` with
//    the arguments as given, so the one-argument form asyncio uses for cancellation
//    reaches the inner coroutine; GeneratorExit closes the inner iterator first);
//  - when the inner awaitable returns, `finish` runs and its result leaves as the
//    return value of am_send, or as StopIteration(result) from send()/__next__.
// Errors of the await expression itself go through `fail`, which is where a handler's
// error guard sits.
#include "runtime/awaitable.hpp"

#include <new>
#include <utility>

#include "runtime/util.hpp"

namespace sw {

namespace {

enum class Phase : char { Fresh, Waiting, Done };

struct AwaitableObject {
    PyObject_HEAD
    // Owned references; constructed with placement new, destroyed in dealloc.
    Ref state;
    Ref inner;  // the inner awaitable's iterator, while waiting
    const AwaitSteps* steps;
    Phase phase;
    bool running;
};

AwaitableObject* as_aw(PyObject* o) { return reinterpret_cast<AwaitableObject*>(o); }

struct Running {
    AwaitableObject* a;
    explicit Running(AwaitableObject* aw) : a(aw) { a->running = true; }
    ~Running() { a->running = false; }
};

bool refuse_if_running(AwaitableObject* a) {
    if (!a->running) return false;
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return true;
}

// The iterator that `await o` drives, with the interpreter's checks and wording.
Ref await_iter(PyObject* o) {
    if (PyCoro_CheckExact(o)) return Ref::borrow(o);
    if (PyGen_CheckExact(o)) {  // generator-based coroutine (types.coroutine)
        Ref code = getattr(o, "gi_code");
        Ref flags = getattr(code.get(), "co_flags");
        long f = PyLong_AsLong(flags.get());
        if (f == -1 && PyErr_Occurred()) throw PyErrOccurred();
        if (f & CO_ITERABLE_COROUTINE) return Ref::borrow(o);
    }
    PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
    if (am && am->am_await) {
        Ref it = Ref::take(am->am_await(o));
        if (PyCoro_CheckExact(it.get())) raise(PyExc_TypeError, "__await__() returned a coroutine");
        if (!PyIter_Check(it.get()))
            raise_format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it.get())->tp_name);
        return it;
    }
    raise_format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
}

// Raises what throw(typ, val, tb) names, as CPython's generator throw() does.
void set_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return;
    }
    if (PyExceptionClass_Check(typ)) {
        PyErr_SetObject(typ, val == Py_None ? nullptr : val);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return;
        }
        PyErr_SetObject((PyObject*)Py_TYPE(typ), typ);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return;
    }
    if (tb) {
        Ref exc = fetch_error();
        if (exc) PyException_SetTraceback(exc.get(), tb);
        restore_error(std::move(exc));
    }
}

// close() of an inner iterator: 0, or -1 with the error set. A failed lookup other
// than a missing attribute is reported as unraisable, as CPython does.
int close_iter(PyObject* it) {
    PyObject* meth = PyObject_GetAttrString(it, "close");
    if (!meth) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_WriteUnraisable(it);
        PyErr_Clear();
        return 0;
    }
    PyObject* r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// The inner awaitable returned `result`: run `finish`.
PySendResult complete(AwaitableObject* a, PyObject* result, PyObject** out) {
    a->inner.reset();
    a->phase = Phase::Done;
    Ref state = a->state;
    *out = boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        Ref r = a->steps->finish(state.get(), result);
        return r ? r.release() : Py_NewRef(Py_None);
    });
    return *out ? PYGEN_RETURN : PYGEN_ERROR;
}

// Waiting for the inner awaitable raised (the error is set): run `fail`.
PySendResult failed(AwaitableObject* a, PyObject** out) {
    Ref inner = std::move(a->inner);
    a->phase = Phase::Done;
    *out = nullptr;
    if (a->steps->fail) {
        Ref state = a->state;
        boundary<int>(-1, [&] {
            a->steps->fail(state.get());
            return 0;
        });
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "awaitable failure without an error set");
    }
    return PYGEN_ERROR;
}

PySendResult drive(AwaitableObject* a, PyObject* value, PyObject** out) {
    *out = nullptr;
    if (refuse_if_running(a)) return PYGEN_ERROR;
    if (a->phase == Phase::Done || !a->state) {  // state is empty only after tp_clear
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    Running running(a);
    if (a->phase == Phase::Fresh) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        a->phase = Phase::Waiting;
        Ref state = a->state, inner;
        bool started = boundary<bool>(false, [&] {
            if (a->steps->start) inner = a->steps->start(state.get());
            return true;
        });
        if (!started) {
            a->phase = Phase::Done;
            return PYGEN_ERROR;
        }
        if (!inner) return complete(a, Py_None, out);
        Ref it;
        if (!boundary<bool>(false, [&] {
                it = await_iter(inner.get());
                return true;
            }))
            return failed(a, out);
        a->inner = std::move(it);
    }
    PyObject* res = nullptr;
    Ref inner = a->inner;
    PySendResult r = PyIter_Send(inner.get(), value, &res);
    if (r == PYGEN_NEXT) {
        *out = res;
        return r;
    }
    if (r == PYGEN_RETURN) {
        Ref hold = Ref::steal(res);
        return complete(a, hold.get(), out);
    }
    return failed(a, out);
}

// StopIteration(result) for a result of any kind (a tuple or an exception stays one value).
void raise_stop(PyObject* result) {
    if (result == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, result);
    if (!exc) return;
    PyErr_SetObject(PyExc_StopIteration, exc);
    Py_DECREF(exc);
}

// The result of drive() as send()/throw() give it.
PyObject* as_method_result(PySendResult r, PyObject* out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) {
        raise_stop(out);
        Py_DECREF(out);
    }
    return nullptr;
}

// failed(), as send()/throw()/close() give it: always NULL with the error set.
PyObject* fail_result(AwaitableObject* a) {
    PyObject* out = nullptr;
    failed(a, &out);
    return nullptr;
}

PySendResult aw_am_send(PyObject* self, PyObject* value, PyObject** out) {
    return drive(as_aw(self), value, out);
}

PyObject* aw_send(PyObject* self, PyObject* value) {
    PyObject* out = nullptr;
    PySendResult r = drive(as_aw(self), value, &out);
    return as_method_result(r, out);
}

PyObject* aw_iternext(PyObject* self) {
    PyObject* out = nullptr;
    PySendResult r = drive(as_aw(self), Py_None, &out);
    if (r == PYGEN_RETURN && out == Py_None) {  // plain exhaustion
        Py_DECREF(out);
        return nullptr;
    }
    return as_method_result(r, out);
}

PyObject* aw_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                                : "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    AwaitableObject* a = as_aw(self);
    if (refuse_if_running(a)) return nullptr;
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    if (a->phase == Phase::Done) {  // as a finished or closed coroutine answers
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    if (a->phase != Phase::Waiting) {  // not started: raised as given, nothing runs
        a->phase = Phase::Done;
        set_thrown(typ, val, tb);
        return nullptr;
    }
    Running running(a);
    if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
        // Close the inner iterator first, then let GeneratorExit rise at the await.
        Ref inner = std::move(a->inner);
        if (close_iter(inner.get()) == 0) set_thrown(typ, val, tb);
        return fail_result(a);
    }
    Ref inner = a->inner;
    PyObject* meth = PyObject_GetAttrString(inner.get(), "throw");
    if (!meth) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail_result(a);
        PyErr_Clear();
        set_thrown(typ, val, tb);  // raised at the await point
        return fail_result(a);
    }
    PyObject* yielded = PyObject_Vectorcall(meth, args, (size_t)nargs, nullptr);
    Py_DECREF(meth);
    if (yielded) return yielded;
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {  // the inner awaitable returned
        Ref stop = fetch_error();
        PyObject* value = PyObject_GetAttrString(stop.get(), "value");
        if (!value) return fail_result(a);
        Ref hold = Ref::steal(value);
        PyObject* out = nullptr;
        PySendResult r = complete(a, hold.get(), &out);
        return as_method_result(r, out);
    }
    return fail_result(a);
}

PyObject* aw_close(PyObject* self, PyObject*) {
    AwaitableObject* a = as_aw(self);
    if (refuse_if_running(a)) return nullptr;
    if (a->phase != Phase::Waiting) {
        a->phase = Phase::Done;
        Py_RETURN_NONE;
    }
    Running running(a);
    Ref inner = std::move(a->inner);
    a->phase = Phase::Done;
    if (close_iter(inner.get()) < 0) return fail_result(a);  // raised at the await point
    Py_RETURN_NONE;
}

PyObject* aw_await(PyObject* self) { return Py_NewRef(self); }

PyObject* aw_name(PyObject* self, void*) { return PyUnicode_FromString(as_aw(self)->steps->name); }

PyObject* aw_running(PyObject* self, void*) { return PyBool_FromLong(as_aw(self)->running); }

PyObject* aw_repr(PyObject* self) {
    return PyUnicode_FromFormat("<native_coroutine object %s at %p>", as_aw(self)->steps->name, self);
}

void aw_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    AwaitableObject* a = as_aw(self);
    using R = Ref;
    a->inner.~R();
    a->state.~R();
    Py_TYPE(self)->tp_free(self);
}

int aw_traverse(PyObject* self, visitproc visit, void* arg) {
    AwaitableObject* a = as_aw(self);
    Py_VISIT(a->state.get());
    Py_VISIT(a->inner.get());
    return 0;
}

int aw_clear(PyObject* self) {
    AwaitableObject* a = as_aw(self);
    a->phase = Phase::Done;
    a->inner.reset();
    a->state.reset();
    return 0;
}

PyMethodDef aw_methods[] = {
    {"send", (PyCFunction)aw_send, METH_O, "send(value) -> send value into the coroutine"},
    {"throw", (PyCFunction)(void (*)(void))aw_throw, METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in the coroutine."},
    {"close", (PyCFunction)aw_close, METH_NOARGS, "close() -> raise GeneratorExit inside the coroutine"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef aw_getset[] = {
    {"__name__", aw_name, nullptr, nullptr, nullptr},
    {"__qualname__", aw_name, nullptr, nullptr, nullptr},
    {"cr_running", aw_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods aw_async = {aw_await, nullptr, nullptr, aw_am_send};

PyTypeObject* awaitable_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "native_coroutine";
        t.tp_basicsize = sizeof(AwaitableObject);
        t.tp_dealloc = aw_dealloc;
        t.tp_as_async = &aw_async;
        t.tp_repr = aw_repr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_traverse = aw_traverse;
        t.tp_clear = aw_clear;
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = aw_iternext;
        t.tp_methods = aw_methods;
        t.tp_getset = aw_getset;
        return t;
    }();
    return &type;
}

}  // namespace

Ref new_awaitable(Ref state, const AwaitSteps& steps) {
    PyTypeObject* tp = awaitable_type();
    require_ok(PyType_Ready(tp));
    AwaitableObject* a = PyObject_GC_New(AwaitableObject, tp);
    if (!a) throw PyErrOccurred();
    new (&a->state) Ref(std::move(state));
    new (&a->inner) Ref();
    a->steps = &steps;
    a->phase = Phase::Fresh;
    a->running = false;
    PyObject_GC_Track((PyObject*)a);
    return Ref::steal((PyObject*)a);
}

}  // namespace sw
