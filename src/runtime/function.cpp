// The native function type: argument binding, introspection attributes, descriptor.
#include "runtime/function.hpp"

#include <new>
#include <string>

#include "runtime/util.hpp"

namespace sw {
namespace {

// State of one callable. Memory from PyObject_GC_New is raw past the header, so new_function has
// to construct each Ref in place and fn_dealloc has to destroy each one by hand. A field added
// here needs a line in both, and in fn_traverse if it can take part in a reference cycle.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;  // instance __dict__ (managed through tp_dictoffset)
    PyObject* weakrefs;  // managed through tp_weaklistoffset
    // Owned references; constructed with placement new, destroyed in dealloc.
    Ref name, qualname, module, doc, globals, annotations, defaults, param_names, code, closure;
    Impl impl;
    // Read only by get_code, to set CO_COROUTINE. fn_vectorcall ignores it, so a coroutine
    // function's `impl` must itself return the awaitable.
    bool coroutine;
};

PyTypeObject* function_type();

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

// Binds the arguments in three passes over one slot per parameter (positional, then keyword, then
// defaults) and calls `impl` only when every slot is filled. A null slot means "not given yet",
// which is how duplicates and missing arguments are found.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        FunctionObject* f = as_fn(self);
        PyObject* names = f->param_names.get();
        const Py_ssize_t n = PyTuple_GET_SIZE(names);
        const Py_ssize_t ndef = f->defaults.get() == Py_None ? 0 : PyTuple_GET_SIZE(f->defaults.get());
        // nargsf can carry a flag bit beside the count, so the count has to be masked out. Keyword
        // values are not included in it.
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        PyObject* q = f->qualname.get();
        if (nargs > n) {
            // With three parameters and one default the text is "from 2 to 3"; without defaults it
            // is just "3". A range always takes the plural, even "from 0 to 1 positional
            // arguments".
            Ref sig = ndef ? Ref::take(PyUnicode_FromFormat("from %zd to %zd", n - ndef, n))
                           : Ref::take(PyUnicode_FromFormat("%zd", n));
            bool plural = ndef ? true : (n != 1);
            raise_format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", q, sig.get(),
                         plural ? "s" : "", nargs, nargs == 1 ? "was" : "were");
        }
        // The slots hold borrowed pointers: the caller keeps the arguments alive during the call,
        // and the function's own tuple keeps the defaults alive.
        std::vector<PyObject*> bound((size_t)n, nullptr);
        for (Py_ssize_t i = 0; i < nargs; ++i) bound[(size_t)i] = args[i];
        if (kwnames) {
            const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                Py_ssize_t idx = -1;
                for (Py_ssize_t i = 0; i < n; ++i) {
                    PyObject* pn = PyTuple_GET_ITEM(names, i);
                    // Pointer comparison comes first because new_function interns the parameter
                    // names and keywords written in source are normally interned too. The slower
                    // equality pass below catches equal strings that are separate objects, such as
                    // keys built at run time and passed with **.
                    if (pn == key) { idx = i; break; }
                }
                if (idx < 0) {
                    for (Py_ssize_t i = 0; i < n; ++i) {
                        int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(names, i), key, Py_EQ);
                        // A comparison can itself raise, and -1 must not be taken for a match.
                        if (eq < 0) throw PyErrOccurred();
                        if (eq) { idx = i; break; }
                    }
                }
                if (idx < 0) raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", q, key);
                // Already filled, either by position or by an earlier keyword: for parameters (a,
                // b), the call f(1, a=2) finds slot 0 taken.
                if (bound[(size_t)idx])
                    raise_format(PyExc_TypeError, "%U() got multiple values for argument '%S'", q, key);
                // Vectorcall places keyword values right after the positional ones, in the order
                // of kwnames.
                bound[(size_t)idx] = args[nargs + k];
            }
        }
        std::vector<PyObject*> missing;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (bound[(size_t)i]) continue;
            // Defaults belong to the last ndef parameters. With n = 3 and ndef = 1, i = 2 gives d
            // = 0, the first default, while i = 1 gives d = -1, so that parameter is required.
            Py_ssize_t d = i - (n - ndef);
            if (d >= 0) bound[(size_t)i] = PyTuple_GET_ITEM(f->defaults.get(), d);
            else missing.push_back(PyTuple_GET_ITEM(names, i));
        }
        // Raised only after the whole scan, so that one error names all the missing parameters.
        if (!missing.empty()) {
            Ref list = format_missing(missing);
            raise_format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", q,
                         (Py_ssize_t)missing.size(), missing.size() == 1 ? "" : "s", list.get());
        }
        // `c` points into `bound` and into the function's own fields, so an implementation must
        // take its own references to anything it keeps after returning.
        Call c{f->globals.get(), f->closure.get(), bound.data(), n};
        Ref r = f->impl(c);
        // An empty Ref from `impl` stands for None. Passing NULL on without an error set would
        // make the interpreter raise SystemError.
        if (!r) return Py_NewRef(Py_None);
        return r.release();
    });
}

void fn_dealloc(PyObject* self) {
    // Untracked first, so that a collection started during teardown can't traverse half-destroyed
    // fields.
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_fn(self);
    // Weak references are cleared while the fields are still intact, since their callbacks can run
    // Python code.
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(f->dict);
    using R = Ref;
    f->name.~R(); f->qualname.~R(); f->module.~R(); f->doc.~R(); f->globals.~R();
    f->annotations.~R(); f->defaults.~R(); f->param_names.~R(); f->code.~R(); f->closure.~R();
    Py_TYPE(self)->tp_free(self);
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_fn(self);
    Py_VISIT(f->dict);
    // Pointers rather than copies, so that visiting leaves the reference counts alone. Py_VISIT
    // skips null, which covers `code` before its first use and the fields fn_clear empties.
    for (Ref* r : {&f->module, &f->doc, &f->globals, &f->annotations, &f->defaults, &f->code, &f->closure})
        Py_VISIT(r->get());
    return 0;
}

int fn_clear(PyObject* self) {
    FunctionObject* f = as_fn(self);
    Py_CLEAR(f->dict);
    // Only what every reader tolerates being empty; globals, annotations, defaults and
    // closure stay so that the function remains callable while a cycle is being broken
    // (their containers break such cycles themselves).
    for (Ref* r : {&f->module, &f->doc, &f->code}) r->reset();
    return 0;
}

PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class passes a null obj and yields the plain function; access through an
    // instance yields a bound method that passes the instance as the first argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_fn(self)->qualname.get(), self);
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
    // `del f.__name__` reaches the setter as a null value.
    if (!value) { PyErr_SetString(PyExc_TypeError, "cannot delete this attribute"); return -1; }
    // Text is enforced for the names because qualname is later formatted with %U, which requires a
    // str object.
    if (TextOnly && !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "must be set to a string object");
        return -1;
    }
    as_fn(self)->*M = Ref::borrow(value);
    return 0;
}

// Every parameter can be given by position, so there are no keyword-only defaults to report.
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// Builds the code object on first access and caches it, so a later change of __name__ does not
// show in co_name. After fn_clear the next read builds it again, with "?" if the module is gone
// too.
PyObject* get_code(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        FunctionObject* f = as_fn(self);
        if (!f->code) {
            Ref modname = f->module ? f->module : str("?");
            std::string fname = "<" + (PyUnicode_Check(modname.get()) ? to_string(modname.get()) : "?") + ">";
            PyCodeObject* empty = PyCode_NewEmpty(fname.c_str(), to_string(f->name.get()).c_str(), 1);
            if (!empty) throw PyErrOccurred();
            Ref code = Ref::steal((PyObject*)empty);
            int flags = CO_OPTIMIZED | CO_NEWLOCALS | (f->coroutine ? CO_COROUTINE : 0);
            Py_ssize_t n = PyTuple_GET_SIZE(f->param_names.get());
            Ref replace = getattr(code.get(), "replace");
            // The argument count, variable names and local count change in a single replace()
            // because the code constructor checks them against each other; the empty code starts
            // with no arguments.
            f->code = call(replace, {}, {{"co_flags", integer(flags)}, {"co_argcount", integer(n)},
                                         {"co_varnames", f->param_names}, {"co_nlocals", integer(n)},
                                         {"co_name", f->name}});
        }
        return Ref(f->code).release();
    });
}

// Built anew on each access, so edits to the __annotations__ dict show up. `empty` marks an absent
// default or annotation, which keeps it distinct from an explicit None.
PyObject* get_signature(PyObject* self, void*) {
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        FunctionObject* f = as_fn(self);
        Ref inspect = import("inspect");
        Ref Parameter = getattr(inspect.get(), "Parameter");
        Ref empty = getattr(Parameter.get(), "empty");
        Ref kind = getattr(Parameter.get(), "POSITIONAL_OR_KEYWORD");
        PyObject* names = f->param_names.get();
        Py_ssize_t n = PyTuple_GET_SIZE(names);
        Py_ssize_t ndef = f->defaults.get() == Py_None ? 0 : PyTuple_GET_SIZE(f->defaults.get());
        Ref params = Ref::take(PyList_New(0));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* nm = PyTuple_GET_ITEM(names, i);
            Py_ssize_t d = i - (n - ndef);
            Ref def = d >= 0 ? Ref::borrow(PyTuple_GET_ITEM(f->defaults.get(), d)) : empty;
            PyObject* ann = PyDict_GetItemWithError(f->annotations.get(), nm);
            // Null means either "no annotation" or a failed lookup; only the error indicator tells
            // them apart.
            if (!ann && PyErr_Occurred()) throw PyErrOccurred();
            Ref p = call(Parameter, {Ref::borrow(nm), kind}, {{"default", def}, {"annotation", ann ? Ref::borrow(ann) : empty}});
            require_ok(PyList_Append(params.get(), p.get()));
        }
        PyObject* ret = PyDict_GetItemString(f->annotations.get(), "return");
        Ref Signature = getattr(inspect.get(), "Signature");
        return call(Signature, {params}, {{"return_annotation", ret ? Ref::borrow(ret) : empty}}).release();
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

// pickle takes a string returned by __reduce__ as the name of a global, so the function must be
// reachable under its qualified name in its module.
PyObject* fn_reduce(PyObject* self, PyObject*) {
    // Pickled by reference, like a Python function: module + qualified name.
    return boundary<PyObject*>(nullptr, [&]() -> PyObject* { return Ref(as_fn(self)->qualname).release(); });
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* function_type() {
    static PyTypeObject type = [] {
        PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "native_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = fn_dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_repr = fn_repr;
        t.tp_call = PyVectorcall_Call;
        // The method-descriptor flag lets the interpreter call obj.f(x) with obj put in front of
        // the arguments, without creating a bound method. It requires fn_descr_get to bind in just
        // that way.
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

Ref new_function(PyObject* globals, const FunctionSpec& spec, Impl impl) {
    PyTypeObject* tp = function_type();
    // Fills in the inherited slots, including the tp_free that fn_dealloc calls, and returns at
    // once when the type is already ready.
    require_ok(PyType_Ready(tp));
    const Py_ssize_t n = (Py_ssize_t)spec.params.size();
    Ref names = Ref::take(PyTuple_New(n));
    Ref annotations = Ref::take(PyDict_New());
    std::vector<PyObject*> defs;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Param& p = spec.params[(size_t)i];
        Ref nm = Ref::take(PyUnicode_InternFromString(p.name));
        if (p.annotation) require_ok(PyDict_SetItem(annotations.get(), nm.get(), p.annotation.get()));
        // The tuple takes over the reference, so `nm` is released here, after its last use as a
        // dict key.
        PyTuple_SET_ITEM(names.get(), i, nm.release());
        // Keeps the defaults a suffix of the parameters, which the index arithmetic in
        // fn_vectorcall and get_signature depends on: (a, b=1, c) is refused at c.
        if (p.default_value) defs.push_back(p.default_value.get());
        else if (!defs.empty()) raise(PyExc_SystemError, "non-default parameter follows default parameter");
    }
    if (spec.returns) require_ok(PyDict_SetItemString(annotations.get(), "return", spec.returns.get()));
    // None rather than an empty tuple when there are no defaults; the readers of `defaults` test
    // for exactly that.
    Ref defaults = none();
    if (!defs.empty()) {
        defaults = Ref::take(PyTuple_New((Py_ssize_t)defs.size()));
        for (size_t i = 0; i < defs.size(); ++i) PyTuple_SET_ITEM(defaults.get(), (Py_ssize_t)i, Py_NewRef(defs[i]));
    }
    FunctionObject* f = PyObject_GC_New(FunctionObject, tp);
    if (!f) throw PyErrOccurred();
    f->vectorcall = fn_vectorcall;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    new (&f->name) Ref(str(spec.name));
    new (&f->qualname) Ref(str(spec.qualname ? spec.qualname : spec.name));
    PyObject* modname = PyDict_GetItemString(globals, "__name__");
    new (&f->module) Ref(Ref::borrow(modname));
    new (&f->doc) Ref(spec.doc ? str(spec.doc) : none());
    new (&f->globals) Ref(Ref::borrow(globals));
    new (&f->annotations) Ref(annotations);
    new (&f->defaults) Ref(defaults);
    new (&f->param_names) Ref(names);
    new (&f->code) Ref();
    new (&f->closure) Ref(spec.closure);
    f->impl = impl;
    f->coroutine = spec.coroutine;
    // Tracked last, since from here on the collector may call fn_traverse, which reads the fields.
    PyObject_GC_Track((PyObject*)f);
    return Ref::steal((PyObject*)f);
}

Ref new_staticmethod(PyObject* globals, const FunctionSpec& spec, Impl impl) {
    Ref f = new_function(globals, spec, impl);
    // Through the type, so that the wrapper copies __name__, __doc__ and the rest as it does
    // for a Python function.
    return call(Ref::borrow((PyObject*)&PyStaticMethod_Type), {f});
}

// The name bound is spec.name, even when a different qualname is given. The caller gets a
// reference to the same function object.
Ref def(PyObject* globals, const FunctionSpec& spec, Impl impl) {
    Ref f = new_function(globals, spec, impl);
    set(globals, spec.name, f);
    return f;
}

}  // namespace sw
