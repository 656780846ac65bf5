// State boxes: a C++ struct owned by a Python object.
//
// An object that needs state of its own (a finder, a loader, a request handler's
// coroutine) holds a struct, never a tuple read by position. The box is a small
// GC-tracked Python object that owns one heap-allocated S and destroys it with itself.
// S lists the references it owns so that the collector sees them:
//
//     struct FinderState {
//         const PackageDef* def;
//         Ref entry, loader;
//         template <class F> void refs(F&& f) { f(entry); f(loader); }
//     };
//
// `refs` is used both to traverse (visit every reference) and to clear (reset them
// all); code that reads the state after a clear finds empty Refs and must cope, as
// after any tp_clear.
#pragma once
#include <Python.h>
#include <utility>

#include "runtime/object.hpp"

namespace sw {

struct BoxOps {
    const char* name;  // the struct's name, for repr
    void (*destroy)(void*);
    int (*traverse)(void*, visitproc, void*);
    void (*clear)(void*);
};

// A new box over `payload` (taken over: destroyed by the box, also when this fails).
Ref new_box(void* payload, const BoxOps* ops);
// The payload of a box made with `ops`, or a TypeError.
void* box_payload(PyObject* box, const BoxOps* ops);

namespace detail {
template <class S>
struct BoxOpsFor {
    static void destroy(void* p) { delete static_cast<S*>(p); }
    static int traverse(void* p, visitproc visit, void* arg) {
        int rc = 0;
        static_cast<S*>(p)->refs([&](Ref& r) {
            if (rc == 0 && r) rc = visit(r.get(), arg);
        });
        return rc;
    }
    static void clear(void* p) {
        static_cast<S*>(p)->refs([](Ref& r) { r.reset(); });
    }
    static const BoxOps ops;
};
template <class S>
const BoxOps BoxOpsFor<S>::ops = {"state", &BoxOpsFor<S>::destroy, &BoxOpsFor<S>::traverse, &BoxOpsFor<S>::clear};
}  // namespace detail

// A typed handle on a box of S.
template <class S>
struct Boxed {
    Ref ref;
    S& get() const { return *static_cast<S*>(box_payload(ref.get(), &detail::BoxOpsFor<S>::ops)); }
};

template <class S, class... A>
Boxed<S> make_box(A&&... a) {
    return Boxed<S>{new_box(new S{std::forward<A>(a)...}, &detail::BoxOpsFor<S>::ops)};
}

template <class S>
S& unbox(PyObject* box) {
    return *static_cast<S*>(box_payload(box, &detail::BoxOpsFor<S>::ops));
}

}  // namespace sw
