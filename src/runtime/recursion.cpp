// The interpreter's recursion check around native calls, with a check of the C stack.
#include "runtime/recursion.hpp"

#include <pthread.h>

#include <cstdint>

namespace sw {
namespace {

// The lowest address this thread's stack may grow to, with a margin kept free for the
// error path, or 0 when the thread cannot tell.
uintptr_t stack_floor() {
    static thread_local uintptr_t floor = [] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t(0);
        void* low = nullptr;
        size_t size = 0;
        int rc = pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        const size_t margin = 256 * 1024;
        if (rc != 0 || size <= 2 * margin) return uintptr_t(0);
        return reinterpret_cast<uintptr_t>(low) + margin;
    }();
    return floor;
}

}  // namespace

int enter_native_call() {
    char here;
    uintptr_t floor = stack_floor();
    if (floor && reinterpret_cast<uintptr_t>(&here) < floor) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return -1;
    }
    return Py_EnterRecursiveCall(" while calling a Python object") ? -1 : 0;
}

}  // namespace sw
