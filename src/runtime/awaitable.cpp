// Native coroutines.
//
// One object serves as the awaitable and as its own __await__ iterator, so that it is
// also a collections.abc.Coroutine (asyncio.run and ensure_future accept it). Its body is
// a chain of steps (awaitable.hpp); between two steps it waits for one inner awaitable,
// driving that awaitable's iterator the way CPython's coroutines drive the object of an
// `await` (genobject.c):
//  - send forwards to the inner iterator (PyIter_Send); when it returns, the next step
//    runs with its result; when it raises, the error is raised at the await, that is,
//    handed to the step's recover function;
//  - throw validates its arguments exactly where CPython does, and an invalid call
//    raises TypeError to the caller and leaves the coroutine as it was. While waiting it
//    first offers the exception to the inner awaitable (a generator or coroutine, or an
//    object with a throw() method; GeneratorExit closes the inner iterator instead) and
//    raises it at the await only when the inner one cannot take it;
//  - close closes the inner iterator, then raises GeneratorExit at the await.
// Each entry from the interpreter (send, throw, close, am_send, __next__) passes the
// interpreter's recursion check, so a cycle of awaits ends in RecursionError.
#include "runtime/awaitable.hpp"

#include <new>
#include <string>
#include <utility>

#include "runtime/types.hpp"
#include "runtime/recursion.hpp"
#include "runtime/util.hpp"

namespace sw {

namespace {

enum class Phase : char { Fresh, Waiting, Done };

struct AwaitableObject {
    PyObject_HEAD
    // Owned references; constructed with placement new, destroyed in dealloc.
    Ref state;  // the state box; empty only after a GC clear
    Ref inner;  // the iterator of the awaitable being waited for
    detail::StepRef start;       // while Fresh
    detail::StepRef then;        // while Waiting: runs with the inner awaitable's result
    detail::StepRef recover;     // while Waiting: runs when the await fails (may be empty)
    const char* name;
    Phase phase;
    bool running;
};

AwaitableObject* as_aw(PyObject* o) { return reinterpret_cast<AwaitableObject*>(o); }

// The interpreter's recursion check around one entry (recursion.hpp).
struct Entered {
    bool ok;
    Entered() : ok(enter_native_call() == 0) {}
    ~Entered() {
        if (ok) leave_native_call();
    }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
};

struct Running {
    AwaitableObject* a;
    explicit Running(AwaitableObject* aw) : a(aw) { a->running = true; }
    ~Running() { a->running = false; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

void finish(AwaitableObject* a) {
    a->phase = Phase::Done;
    a->inner.reset();
    a->start = a->then = a->recover = {};
}

// The iterator that `await o` drives, with the interpreter's checks and wording.
Ref await_iter(PyObject* o) {
    if (PyCoro_CheckExact(o)) {
        Ref awaited = getattr(o, "cr_await");
        if (awaited.get() != Py_None) raise(PyExc_RuntimeError, "coroutine is being awaited already");
        return Ref::borrow(o);
    }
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

// ---- throw()'s arguments, checked and raised as CPython's generators do ----------------

// False, with TypeError set, for arguments that throw() refuses before anything runs.
bool valid_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
    if (tb && tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    if (PyExceptionClass_Check(typ)) return true;
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        return true;
    }
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return false;
}

// The exception that valid throw() arguments name, with its traceback: an instance, or
// `typ(*args)` made from the value the way the interpreter normalises a raised class.
Ref thrown_exception(PyObject* typ, PyObject* val, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    Ref exc;
    if (PyExceptionInstance_Check(typ)) {
        exc = Ref::borrow(typ);
    } else if (val && PyExceptionInstance_Check(val) && PyObject_IsSubclass((PyObject*)Py_TYPE(val), typ) == 1) {
        exc = Ref::borrow(val);
    } else {
        if (PyErr_Occurred()) throw PyErrOccurred();  // from the subclass check
        Ref args = !val || val == Py_None ? Ref::take(PyTuple_New(0))
                   : PyTuple_Check(val)   ? Ref::borrow(val)
                                          : tuple({Ref::borrow(val)});
        exc = Ref::take(PyObject_Call(typ, args.get(), nullptr));
        if (!PyExceptionInstance_Check(exc.get()))
            raise_format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(exc.get())->tp_name);
    }
    if (tb) require_ok(PyException_SetTraceback(exc.get(), tb));
    return exc;
}

// Sets the error that valid throw() arguments name (or the error of making it).
void raise_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
    boundary<int>(-1, [&] {
        restore_error(thrown_exception(typ, val, tb));
        return 0;
    });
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

// ---- running the steps ------------------------------------------------------------------

// Runs a step (value: the await's result) or a recover function (value NULL, the error
// set). False, with the error set, when it failed; a StopIteration leaving it becomes
// RuntimeError, as for a coroutine body.
bool run(AwaitableObject* a, detail::StepRef step, PyObject* value, Next& out) {
    Ref box = a->state;
    bool ok = boundary<bool>(false, [&] {
        out = step.run(step.fn, box.get(), value);
        return true;
    });
    if (ok && PyErr_Occurred()) ok = false;  // a recover function that returned without handling the error
    if (!ok && PyErr_ExceptionMatches(PyExc_StopIteration)) {
        Ref stop = fetch_error();
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        Ref err = fetch_error();
        PyException_SetCause(err.get(), Py_NewRef(stop.get()));
        PyException_SetContext(err.get(), stop.release());
        restore_error(std::move(err));
    }
    return ok;
}

// The await failed (the error is set): the recover function decides what comes next.
bool recover_at_await(AwaitableObject* a, Next& n) {
    a->inner.reset();
    detail::StepRef recover = a->recover;
    a->then = a->recover = {};
    if (recover && run(a, recover, nullptr, n)) return true;
    finish(a);
    return false;
}

// The inner awaitable returned `res` (PYGEN_RETURN, a new reference) or raised
// (PYGEN_ERROR): the Next of the step that follows, in `n`.
bool after_inner(AwaitableObject* a, PySendResult r, PyObject* res, Next& n) {
    if (r == PYGEN_ERROR) return recover_at_await(a, n);
    Ref result = Ref::steal(res);
    a->inner.reset();
    detail::StepRef then = a->then;
    a->then = a->recover = {};
    if (run(a, then, result.get(), n)) return true;
    finish(a);
    return false;
}

// Carries on from what the last step gave, up to the next suspension or the end.
PySendResult proceed(AwaitableObject* a, Next n, PyObject** out) {
    for (;;) {
        if (!n.awaitable) {
            finish(a);
            *out = n.value ? n.value.release() : Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        Ref it;
        bool ok = boundary<bool>(false, [&] {
            it = await_iter(n.awaitable.get());
            return true;
        });
        n.awaitable.reset();
        a->then = n.then;
        a->recover = n.recover;
        PyObject* res = nullptr;
        PySendResult r = PYGEN_ERROR;
        if (ok) {
            a->inner = it;
            r = PyIter_Send(it.get(), Py_None, &res);
        }
        if (r == PYGEN_NEXT) {
            *out = res;
            return r;
        }
        n = Next();
        if (!after_inner(a, r, res, n)) return PYGEN_ERROR;
    }
}

// The outcome of a send or throw into the inner iterator, carried on.
PySendResult resume(AwaitableObject* a, PySendResult r, PyObject* res, PyObject** out) {
    if (r == PYGEN_NEXT) {
        *out = res;
        return r;
    }
    Next n;
    if (!after_inner(a, r, res, n)) {
        *out = nullptr;
        return PYGEN_ERROR;
    }
    return proceed(a, std::move(n), out);
}

// The errors of resuming a coroutine that cannot run: 0, or -1 with the error set.
int check_resumable(AwaitableObject* a) {
    if (a->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return -1;
    }
    if (a->phase == Phase::Done || !a->state) {  // state is empty only after tp_clear
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return -1;
    }
    return 0;
}

PySendResult drive(AwaitableObject* a, PyObject* value, PyObject** out) {
    *out = nullptr;
    Entered entered;
    if (!entered.ok || check_resumable(a) < 0) return PYGEN_ERROR;
    Running running(a);
    if (a->phase == Phase::Fresh) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        detail::StepRef start = a->start;
        a->start = {};
        a->phase = Phase::Waiting;
        Next n;
        if (!run(a, start, Py_None, n)) {
            finish(a);
            return PYGEN_ERROR;
        }
        return proceed(a, std::move(n), out);
    }
    Ref inner = a->inner;
    PyObject* res = nullptr;
    PySendResult r = PyIter_Send(inner.get(), value, &res);
    return resume(a, r, res, out);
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

// The error now set is raised at the await.
PyObject* raise_at_await(AwaitableObject* a) {
    PyObject* out = nullptr;
    PySendResult r = resume(a, PYGEN_ERROR, nullptr, &out);
    return as_method_result(r, out);
}

// What the inner iterator's throw() gave: a yielded value, its return (StopIteration) or
// an error, which is raised at the await.
PyObject* after_inner_throw(AwaitableObject* a, PyObject* yielded) {
    if (yielded) return yielded;
    PyObject* out = nullptr;
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        Ref stop = fetch_error();
        PyObject* value = PyObject_GetAttrString(stop.get(), "value");
        if (value) {
            PySendResult r = resume(a, PYGEN_RETURN, value, &out);
            return as_method_result(r, out);
        }
    }
    return raise_at_await(a);
}

// throw() into an inner generator or coroutine. Valid arguments go as one exception
// (what the inner one would make of them), so that the inner call adds no deprecation
// warning of its own; anything else goes as given, for the inner one to refuse.
PyObject* throw_into_generator(PyObject* inner, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    Ref meth = Ref::steal(PyObject_GetAttrString(inner, "throw"));
    if (!meth) return nullptr;
    if (nargs > 1) {
        if (valid_thrown(args[0], val, tb)) {
            Ref exc = boundary<Ref>(Ref(), [&] { return thrown_exception(args[0], val, tb); });
            if (exc) return PyObject_CallOneArg(meth.get(), exc.get());
        } else {
            // An inner one that waits for nothing refuses them without running: the
            // TypeError is raised at this coroutine's await.
            PyErr_Clear();
            Ref awaited = Ref::steal(PyObject_GetAttrString(inner, PyGen_CheckExact(inner) ? "gi_yieldfrom" : "cr_await"));
            if (awaited.get() == Py_None) {
                valid_thrown(args[0], val, tb);
                return nullptr;
            }
        }
        PyErr_Clear();  // the inner one makes of them what it makes
    }
    return PyObject_Vectorcall(meth.get(), args, (size_t)nargs, nullptr);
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
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, "
                                  "use the single-arg signature instead.",
                                  1) < 0)
        return nullptr;
#endif
    Entered entered;
    if (!entered.ok) return nullptr;
    AwaitableObject* a = as_aw(self);
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;

    if (!a->running && a->phase == Phase::Waiting && a->state) {
        Ref inner = a->inner;
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            // The inner iterator is closed first; its failure is raised at the await.
            int closed;
            {
                Running running(a);
                closed = close_iter(inner.get());
            }
            if (closed < 0) {
                Running running(a);
                return raise_at_await(a);
            }
            // then GeneratorExit itself, below
        } else if (PyGen_CheckExact(inner.get()) || PyCoro_CheckExact(inner.get())) {
            Running running(a);
            return after_inner_throw(a, throw_into_generator(inner.get(), args, nargs));
        } else {
            PyObject* meth = PyObject_GetAttrString(inner.get(), "throw");
            if (meth) {
                Running running(a);
                Ref hold = Ref::steal(meth);
                return after_inner_throw(a, PyObject_Vectorcall(meth, args, (size_t)nargs, nullptr));
            }
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;  // to the caller; nothing changes
            PyErr_Clear();
            // no throw(): raised at the await, below
        }
    }
    // Raised in the coroutine itself, once the arguments are known to be good.
    if (!valid_thrown(typ, val, tb) || check_resumable(a) < 0) return nullptr;
    if (a->phase == Phase::Fresh) {  // raised before the body's first step: nothing runs
        finish(a);
        raise_thrown(typ, val, tb);
        return nullptr;
    }
    Running running(a);
    raise_thrown(typ, val, tb);
    return raise_at_await(a);
}

PyObject* aw_close(PyObject* self, PyObject*) {
    Entered entered;
    if (!entered.ok) return nullptr;
    AwaitableObject* a = as_aw(self);
    if (a->phase != Phase::Waiting || !a->state) {
        finish(a);
        Py_RETURN_NONE;
    }
    if (a->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    Running running(a);
    Ref inner = a->inner;
    if (close_iter(inner.get()) == 0) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* out = nullptr;
    PySendResult r = resume(a, PYGEN_ERROR, nullptr, &out);  // raised at the await
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
#if PY_VERSION_HEX >= 0x030D0000
        return out;  // a value returned while closing is close()'s result
#else
        Py_DECREF(out);
        Py_RETURN_NONE;
#endif
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject* aw_await(PyObject* self) { return Py_NewRef(self); }

PyObject* aw_name(PyObject* self, void*) { return PyUnicode_FromString(as_aw(self)->name); }

PyObject* aw_running(PyObject* self, void*) { return PyBool_FromLong(as_aw(self)->running); }

PyObject* aw_repr(PyObject* self) {
    return PyUnicode_FromFormat("<native_coroutine object %s at %p>", as_aw(self)->name, self);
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
    finish(a);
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
    static const std::string name = runtime_type_name("native_coroutine");
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = name.c_str();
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

Ref new_awaitable(const char* name, Ref box, detail::StepRef start) {
    PyTypeObject* tp = awaitable_type();
    require_ok(PyType_Ready(tp));
    AwaitableObject* a = PyObject_GC_New(AwaitableObject, tp);
    if (!a) throw PyErrOccurred();
    new (&a->state) Ref(std::move(box));
    new (&a->inner) Ref();
    a->start = start;
    a->then = a->recover = {};
    a->name = name;
    a->phase = Phase::Fresh;
    a->running = false;
    PyObject_GC_Track((PyObject*)a);
    return Ref::steal((PyObject*)a);
}

}  // namespace sw
