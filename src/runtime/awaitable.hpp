// Native awaitable returned by coroutine functions (see awaitable.cpp).
#pragma once
#include <Python.h>

#include "runtime/object.hpp"

namespace sw {

// What one coroutine function does, in at most one suspension:
//  - `start(state)` runs on the first send and returns the inner awaitable to wait
//    for (it is created only then); null (no `start`, or an empty Ref) means nothing
//    to wait for, and `finish` runs at once with None;
//  - `finish(state, result)` runs with the inner awaitable's result and gives the
//    coroutine's own result;
//  - `fail(state)` runs, with the error indicator set, when waiting for the inner
//    awaitable raised (the `await` expression failed); it may replace the error and
//    must leave one set. Null: the error passes unchanged.
// Each callback throws PyErrOccurred to fail. `name` is the coroutine's __qualname__.
struct AwaitSteps {
    const char* name;
    Ref (*start)(PyObject* state);
    Ref (*finish)(PyObject* state, PyObject* inner_result);
    void (*fail)(PyObject* state);
};

// A new awaitable over `state` (any object; kept and visited by the GC).
// `steps` must outlive the awaitable (use a static).
Ref new_awaitable(Ref state, const AwaitSteps& steps);

}  // namespace sw
