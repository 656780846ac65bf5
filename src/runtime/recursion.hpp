// The interpreter's recursion check around native calls.
//
// Every native entry point that can be re-entered from Python (a function call, a step
// of a native coroutine) enters the check before it runs and leaves it after, as the
// interpreter's own C functions do. The interpreter's limit counts calls, not bytes, so
// the thread's remaining stack is checked as well: deep native recursion ends in
// RecursionError, never in a crash.
#pragma once
#include <Python.h>

#include "runtime/error.hpp"

namespace sw {

// 0, or -1 with RecursionError set (nothing to leave then).
int enter_native_call();
inline void leave_native_call() { Py_LeaveRecursiveCall(); }

// Scoped form for code that throws.
struct RecursionGuard {
    RecursionGuard() {
        if (enter_native_call() < 0) throw PyErrOccurred();
    }
    ~RecursionGuard() { leave_native_call(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace sw
