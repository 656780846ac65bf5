// Native coroutines: the objects that coroutine functions return (see awaitable.cpp).
//
// A coroutine body is written as a chain of steps over a state struct S held in a box
// (box.hpp). Each step runs when the coroutine is resumed and says what comes next:
//
//     Next start(Request& r, PyObject*) {                 // first step: the value is None
//         return Next::await(read_upload(r), got_upload, answer_500);
//     }
//     Next got_upload(Request& r, PyObject* data) {       // data: the await's result
//         r.data = Ref::borrow(data);
//         return Next::await(offload(r), Next::result_of, answer_500);
//     }
//     ...
//     return new_awaitable("encrypt_file", box, start);
//
// reads like
//
//     async def encrypt_file(...):
//         try:
//             data = await read_upload()
//             return await offload()
//         except Exception: ...        # answer_500
//
// `Next::await(awaitable, then, recover)` suspends on `awaitable` (as `await` does, with
// the interpreter's checks); when it returns, `then(state, result)` runs. When the await
// expression fails (the awaitable raised, or an error was thrown in at that point),
// `recover(state)` runs with the error indicator set: it may throw PyErrOccurred (after
// replacing the error or not) or carry on with another Next. Without `recover` the error
// leaves the coroutine unchanged. `Next::result(v)` ends the coroutine with result v.
// Steps fail by throwing PyErrOccurred (or std::bad_alloc), which ends the coroutine.
#pragma once
#include <Python.h>

#include "runtime/box.hpp"
#include "runtime/object.hpp"

namespace sw {

class Next;

namespace detail {
// A step with its state type erased.
struct StepRef {
    void (*fn)() = nullptr;
    Next (*run)(void (*fn)(), PyObject* box, PyObject* value) = nullptr;  // value NULL: a recover step
    explicit operator bool() const { return fn != nullptr; }
};
template <class S> Next run_step(void (*fn)(), PyObject* box, PyObject* value);
template <class S> Next run_recover(void (*fn)(), PyObject* box, PyObject* value);
}  // namespace detail

template <class S> using Step = Next (*)(S& state, PyObject* value);  // value: borrowed
template <class S> using Recover = Next (*)(S& state);                // the error indicator is set

class Next {
public:
    // The coroutine returns `value` (None when empty).
    static Next result(Ref value) {
        Next n;
        n.value = std::move(value);
        return n;
    }
    // A step that returns the await's result as the coroutine's: `return await x`.
    template <class S>
    static Next result_of(S&, PyObject* value) { return result(Ref::borrow(value)); }

    // `await awaitable`, then `then(state, result)`; `recover` (may be null) for a failed await.
    template <class S>
    static Next await(Ref awaitable, Step<S> then, Recover<S> recover = nullptr) {
        Next n;
        n.awaitable = std::move(awaitable);
        n.then = {reinterpret_cast<void (*)()>(then), &detail::run_step<S>};
        if (recover) n.recover = {reinterpret_cast<void (*)()>(recover), &detail::run_recover<S>};
        return n;
    }

    Ref awaitable;  // null: the coroutine ends with `value`
    Ref value;
    detail::StepRef then, recover;
};

namespace detail {
template <class S>
Next run_step(void (*fn)(), PyObject* box, PyObject* value) {
    return reinterpret_cast<Step<S>>(fn)(unbox<S>(box), value);
}
template <class S>
Next run_recover(void (*fn)(), PyObject* box, PyObject*) {
    return reinterpret_cast<Recover<S>>(fn)(unbox<S>(box));
}
}  // namespace detail

// The erased form of new_awaitable.
Ref new_awaitable(const char* name, Ref box, detail::StepRef start);

// A new coroutine named `name` (its __name__ and __qualname__; a string that outlives it)
// over the state in `state`; `start(state, None)` runs at the first send. Nothing runs
// before that, so a coroutine that is never driven leaves nothing behind.
template <class S>
Ref new_awaitable(const char* name, const Boxed<S>& state, Step<S> start) {
    return new_awaitable(name, state.ref, detail::StepRef{reinterpret_cast<void (*)()>(start), &detail::run_step<S>});
}

}  // namespace sw
