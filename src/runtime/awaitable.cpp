// Native awaitable for async endpoints.
#include "runtime/awaitable.hpp"

namespace sw {

Ref new_awaitable(Ref, AwaitStart, AwaitFinish) {
    PyErr_SetString(PyExc_NotImplementedError, "awaitable");
    throw PyErrOccurred();
}

}  // namespace sw
