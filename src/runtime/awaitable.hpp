// Native awaitable returned by coroutine functions (see awaitable.cpp).
#pragma once
#include <Python.h>

#include "runtime/object.hpp"

namespace sw {

// `start(state)` runs when the awaitable is first driven and returns the inner
// awaitable to wait for (or None to finish at once); `finish(state, result)` runs
// with the inner awaitable's result and gives the awaitable's own result.
using AwaitStart = Ref (*)(PyObject* state);
using AwaitFinish = Ref (*)(PyObject* state, PyObject* inner_result);

Ref new_awaitable(Ref state, AwaitStart start, AwaitFinish finish);

}  // namespace sw
