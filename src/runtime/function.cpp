// The native function type: argument binding, introspection attributes, descriptor.
#include "runtime/function.hpp"

#include <new>
#include <string>

#include "runtime/recursion.hpp"
#include "runtime/types.hpp"

namespace sw {
namespace {

// The object. Every member is built before the object is allocated (new_function), so
// the interpreter never sees a half-constructed one; dealloc destroys them all.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;      // instance __dict__ (managed through tp_dictoffset)
    PyObject* weakrefs;  // managed through tp_weaklistoffset
    Ref name, qualname, module, doc, globals, annotations, defaults, param_names, code, state;
    void (*impl)();
    Thunk thunk;
    bool coroutine;

    // Every reference the object owns, for traverse and clear.
    template <class F>
    void refs(F&& f) {
        for (Ref* r : {&name, &qualname, &module, &doc, &globals, &annotations, &defaults, &param_names, &code, &state})
            f(*r);
    }
};

FunctionObject* as_fn(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of missing names.
Ref format_missing(const std::vector<PyObject*>& names) {
    std::string out;
    size_t n = names.size();
    for (size_t i = 0; i < n; ++i) {
        // The separator is chosen before each name but the first: two names are joined by " and "
        // without a comma, while with three, i = 1 gives ", " and i = 2 gives ", and ".
        if (i > 0) out += (n == 2) ? " and " : (i == n - 1 ? ", and " : ", ");
        out += "'" + to_string(names[i]) + "'";
    }
    return str(out);
}

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        FunctionObject* f = as_fn(self);
        if (!f->param_names || !f->globals || !f->defaults)  // only after a GC clear
            raise(PyExc_RuntimeError, "native function used after it was cleared");
        // Held for the call: a setter may replace the members while it runs.
        Ref names_ref = f->param_names, defaults_ref = f->defaults, globals = f->globals, state = f->state;
        Ref q = f->qualname;
        PyObject* names = names_ref.get();
        PyObject* defaults = defaults_ref.get();
        const Py_ssize_t n = PyTuple_GET_SIZE(names);
        const Py_ssize_t ndef = defaults == Py_None ? 0 : PyTuple_GET_SIZE(defaults);
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs > n) {
            Ref sig = ndef ? Ref::take(PyUnicode_FromFormat("from %zd to %zd", n - ndef, n))
                           : Ref::take(PyUnicode_FromFormat("%zd", n));
            bool plural = ndef ? true : (n != 1);
            raise_format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", q.get(), sig.get(),
                         plural ? "s" : "", nargs, nargs == 1 ? "was" : "were");
        }
        std::vector<PyObject*> bound((size_t)n, nullptr);
        for (Py_ssize_t i = 0; i < nargs; ++i) bound[(size_t)i] = args[i];
        if (kwnames) {
            const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                Py_ssize_t idx = -1;
                for (Py_ssize_t i = 0; i < n; ++i) {
                    if (PyTuple_GET_ITEM(names, i) == key) { idx = i; break; }
                }
                if (idx < 0) {
                    for (Py_ssize_t i = 0; i < n; ++i) {
                        int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(names, i), key, Py_EQ);
                        if (eq < 0) throw PyErrOccurred();
                        if (eq) { idx = i; break; }
                    }
                }
                if (idx < 0) raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", q.get(), key);
                if (bound[(size_t)idx])
                    raise_format(PyExc_TypeError, "%U() got multiple values for argument '%S'", q.get(), key);
                bound[(size_t)idx] = args[nargs + k];
            }
        }
        std::vector<PyObject*> missing;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (bound[(size_t)i]) continue;
            Py_ssize_t d = i - (n - ndef);
            if (d >= 0) bound[(size_t)i] = PyTuple_GET_ITEM(defaults, d);
            else missing.push_back(PyTuple_GET_ITEM(names, i));
        }
        if (!missing.empty()) {
            Ref list = format_missing(missing);
            raise_format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", q.get(),
                         (Py_ssize_t)missing.size(), missing.size() == 1 ? "" : "s", list.get());
        }
        RecursionGuard guard;
        Ref r = f->thunk(f->impl, Invocation{globals.get(), state.get(), bound.data()});
        if (!r) return Py_NewRef(Py_None);
        return r.release();
    });
}

void fn_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_fn(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    f->refs([](Ref& r) { r.~Ref(); });
    Py_TYPE(self)->tp_free(self);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_fn(self);
    Py_VISIT(f->dict);
    int rc = 0;
    f->refs([&](Ref& r) {
        if (rc == 0 && r) rc = visit(r.get(), arg);
    });
    return rc;
}

int fn_clear(PyObject* self) {
    FunctionObject* f = as_fn(self);
    Py_CLEAR(f->dict);
    // As the interpreter clears its own functions: every reference goes; the names
    // become empty strings so that repr and error messages still work.
    Ref empty = Ref::steal(PyUnicode_FromStringAndSize(nullptr, 0));
    f->refs([](Ref& r) { r.reset(); });
    f->name = empty;
    f->qualname = empty;
    return 0;
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class passes a null obj and yields the plain function; access through an
    // instance yields a bound method that passes the instance as the first argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
    PyObject* q = as_fn(self)->qualname.get();
    if (!q) return PyUnicode_FromFormat("<function at %p>", self);
    return PyUnicode_FromFormat("<function %U at %p>", q, self);
}

// Getters and setters.
template <Ref FunctionObject::*M>
PyObject* get_ref(PyObject* self, void*) {
    PyObject* v = (as_fn(self)->*M).get();
    // None covers the fields that fn_clear may already have emptied.
    return Py_NewRef(v ? v : Py_None);
}

template <Ref FunctionObject::*M, bool TextOnly>
int set_ref(PyObject* self, PyObject* value, void*) {
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
        return -1;
    }
    if (TextOnly && !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "must be set to a string object");
        return -1;
    }
    as_fn(self)->*M = Ref::borrow(value);
    return 0;
}

// Every parameter can be given by position, so there are no keyword-only defaults to report.
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_code(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        FunctionObject* f = as_fn(self);
        if (!f->code) {
            if (!f->param_names || !f->name) raise(PyExc_RuntimeError, "native function used after it was cleared");
            Ref modname = f->module ? f->module : str("?");
            std::string fname = "<" + (PyUnicode_Check(modname.get()) ? to_string(modname.get()) : "?") + ">";
            PyCodeObject* empty = PyCode_NewEmpty(fname.c_str(), to_string(f->name.get()).c_str(), 1);
            if (!empty) throw PyErrOccurred();
            Ref code = Ref::steal((PyObject*)empty);
            int flags = CO_OPTIMIZED | CO_NEWLOCALS | (f->coroutine ? CO_COROUTINE : 0);
            Py_ssize_t n = PyTuple_GET_SIZE(f->param_names.get());
            Ref replace = getattr(code.get(), "replace");
            f->code = call(replace, {}, {{"co_flags", integer(flags)}, {"co_argcount", integer(n)},
                                         {"co_varnames", f->param_names}, {"co_nlocals", integer(n)},
                                         {"co_name", f->name}});
        }
        return Ref(f->code).release();
    });
}

PyObject* get_signature(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        FunctionObject* f = as_fn(self);
        if (!f->param_names || !f->defaults || !f->annotations)
            raise(PyExc_RuntimeError, "native function used after it was cleared");
        Ref inspect = import("inspect");
        Ref Parameter = getattr(inspect.get(), "Parameter");
        Ref empty = getattr(Parameter.get(), "empty");
        Ref kind = getattr(Parameter.get(), "POSITIONAL_OR_KEYWORD");
        Ref names_ref = f->param_names, defaults_ref = f->defaults, annotations = f->annotations;
        PyObject* names = names_ref.get();
        PyObject* defaults = defaults_ref.get();
        Py_ssize_t n = PyTuple_GET_SIZE(names);
        Py_ssize_t ndef = defaults == Py_None ? 0 : PyTuple_GET_SIZE(defaults);
        Ref params = Ref::take(PyList_New(0));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* nm = PyTuple_GET_ITEM(names, i);
            Py_ssize_t d = i - (n - ndef);
            Ref def = d >= 0 ? Ref::borrow(PyTuple_GET_ITEM(defaults, d)) : empty;
            Ref ann = lookup(annotations.get(), nm);
            Ref p = call(Parameter, {Ref::borrow(nm), kind}, {{"default", def}, {"annotation", ann ? ann : empty}});
            require_ok(PyList_Append(params.get(), p.get()));
        }
        Ref ret = lookup(annotations.get(), str("return").get());
        Ref Signature = getattr(inspect.get(), "Signature");
        return call(Signature, {params}, {{"return_annotation", ret ? ret : empty}}).release();
    });
}

// Entries without a setter are read-only. For __defaults__ and __annotations__ the binding and
// signature code relies on that: it uses unchecked tuple macros on anything but None, and expects
// a dict.
PyGetSetDef fn_getset[] = {
    {"__name__", get_ref<&FunctionObject::name>, set_ref<&FunctionObject::name, true>, nullptr, nullptr},
    {"__qualname__", get_ref<&FunctionObject::qualname>, set_ref<&FunctionObject::qualname, true>, nullptr, nullptr},
    {"__module__", get_ref<&FunctionObject::module>, set_ref<&FunctionObject::module, false>, nullptr, nullptr},
    {"__doc__", get_ref<&FunctionObject::doc>, set_ref<&FunctionObject::doc, false>, nullptr, nullptr},
    {"__annotations__", get_ref<&FunctionObject::annotations>, nullptr, nullptr, nullptr},
    {"__defaults__", get_ref<&FunctionObject::defaults>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__globals__", get_ref<&FunctionObject::globals>, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* fn_reduce(PyObject* self, PyObject*) {
    // Pickled by reference, like a Python function: module + qualified name.
    return get_ref<&FunctionObject::qualname>(self, nullptr);
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* function_type() {
    static const std::string name = runtime_type_name("native_function");
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = name.c_str();
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = fn_dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_repr = fn_repr;
        t.tp_call = PyVectorcall_Call;
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_traverse = fn_traverse;
        t.tp_clear = fn_clear;
        t.tp_methods = fn_methods;
        t.tp_getset = fn_getset;
        t.tp_descr_get = fn_descr_get;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
        return t;
    }();
    return &type;
}

}  // namespace

Ref new_function(PyObject* globals, FunctionSpec spec) {
    PyTypeObject* tp = function_type();
    require_ok(PyType_Ready(tp));
    const Py_ssize_t n = (Py_ssize_t)spec.params.size();
    Ref names = Ref::take(PyTuple_New(n));
    Ref annotations = Ref::take(PyDict_New());
    std::vector<PyObject*> defs;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Arg& p = spec.params[(size_t)i];
        Ref nm = Ref::take(PyUnicode_InternFromString(p.name));
        if (p.annotation) require_ok(PyDict_SetItem(annotations.get(), nm.get(), p.annotation.get()));
        PyTuple_SET_ITEM(names.get(), i, nm.release());
        if (p.default_value) defs.push_back(p.default_value.get());
        else if (!defs.empty()) raise(PyExc_SystemError, "non-default parameter follows default parameter");
    }
    if (spec.returns) require_ok(PyDict_SetItemString(annotations.get(), "return", spec.returns.get()));
    Ref defaults = none();
    if (!defs.empty()) {
        defaults = Ref::take(PyTuple_New((Py_ssize_t)defs.size()));
        for (size_t i = 0; i < defs.size(); ++i) PyTuple_SET_ITEM(defaults.get(), (Py_ssize_t)i, Py_NewRef(defs[i]));
    }
    size_t dot = spec.qualname.rfind('.');
    Ref name = str(dot == std::string::npos ? spec.qualname : spec.qualname.substr(dot + 1));
    Ref qualname = str(spec.qualname);
    Ref module = lookup(globals, "__name__");
    Ref doc = spec.doc ? str(spec.doc) : none();

    // Everything is built: only now is the object allocated, and nothing below can fail.
    FunctionObject* f = PyObject_GC_New(FunctionObject, tp);
    if (!f) throw PyErrOccurred();
    f->vectorcall = fn_vectorcall;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    new (&f->name) Ref(std::move(name));
    new (&f->qualname) Ref(std::move(qualname));
    new (&f->module) Ref(std::move(module));
    new (&f->doc) Ref(std::move(doc));
    new (&f->globals) Ref(Ref::borrow(globals));
    new (&f->annotations) Ref(std::move(annotations));
    new (&f->defaults) Ref(std::move(defaults));
    new (&f->param_names) Ref(std::move(names));
    new (&f->code) Ref();
    new (&f->state) Ref(std::move(spec.state));
    f->impl = spec.impl;
    f->thunk = spec.thunk;
    f->coroutine = spec.coroutine;
    PyObject_GC_Track((PyObject*)f);
    return Ref::steal((PyObject*)f);
}

Ref staticmethod(const Ref& f) { return call(Ref::borrow((PyObject*)&PyStaticMethod_Type), {f}); }

ClassDef::ClassDef(PyObject* module_ns, const char* name) : module_ns_(module_ns), name_(name), ns_(dict()) {
    set("__module__", global(module_ns, "__name__"));
    set("__qualname__", str(name));
}

ClassDef& ClassDef::set(const char* attribute, const Ref& value) {
    sw::set(ns_.get(), attribute, value);
    return *this;
}

ClassDef& ClassDef::doc(const char* text) { return set("__doc__", str(text)); }

Ref ClassDef::make(const Ref& bases) const { return new_class(module_ns_, name_.c_str(), bases, ns_); }

}  // namespace sw
