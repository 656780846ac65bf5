// The state box type (see box.hpp).
#include "runtime/box.hpp"

#include <string>

#include "runtime/types.hpp"

namespace sw {
namespace {

struct BoxObject {
    PyObject_HEAD
    void* payload;
    const BoxOps* ops;
};

BoxObject* as_box(PyObject* o) { return reinterpret_cast<BoxObject*>(o); }

void box_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    BoxObject* b = as_box(self);
    if (b->payload) b->ops->destroy(b->payload);
    Py_TYPE(self)->tp_free(self);
}

int box_traverse(PyObject* self, visitproc visit, void* arg) {
    BoxObject* b = as_box(self);
    return b->payload ? b->ops->traverse(b->payload, visit, arg) : 0;
}

int box_clear(PyObject* self) {
    BoxObject* b = as_box(self);
    if (b->payload) b->ops->clear(b->payload);
    return 0;
}

PyObject* box_repr(PyObject* self) {
    return PyUnicode_FromFormat("<%s %s at %p>", Py_TYPE(self)->tp_name, as_box(self)->ops->name, self);
}

PyTypeObject* box_type() {
    static const std::string name = runtime_type_name("native_state");
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = name.c_str();
        t.tp_basicsize = sizeof(BoxObject);
        t.tp_dealloc = box_dealloc;
        t.tp_repr = box_repr;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_traverse = box_traverse;
        t.tp_clear = box_clear;
        return t;
    }();
    return &type;
}

}  // namespace

Ref new_box(void* payload, const BoxOps* ops) {
    PyTypeObject* tp = box_type();
    BoxObject* b = PyType_Ready(tp) < 0 ? nullptr : PyObject_GC_New(BoxObject, tp);
    if (!b) {
        ops->destroy(payload);
        throw PyErrOccurred();
    }
    b->payload = payload;
    b->ops = ops;
    PyObject_GC_Track((PyObject*)b);
    return Ref::steal((PyObject*)b);
}

void* box_payload(PyObject* box, const BoxOps* ops) {
    if (!box || Py_TYPE(box) != box_type() || as_box(box)->ops != ops)
        raise(PyExc_TypeError, "native state of the wrong kind");
    return as_box(box)->payload;
}

}  // namespace sw
