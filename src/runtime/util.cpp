// Helpers over the CPython API shared by every module body.
#include "runtime/util.hpp"

#include <cstdarg>
#include <vector>

namespace sw {

// Never returns: it ends by throwing PyErrOccurred. When formatting itself fails, msg is null and
// the error that the formatting set is the one that propagates.
void raise_format(PyObject* type, const char* fmt, ...) {
    va_list va;
    va_start(va, fmt);
    PyObject* msg = PyUnicode_FromFormatV(fmt, va);
    va_end(va);
    if (msg) {
        PyErr_SetObject(type, msg);
        Py_DECREF(msg);
    }
    throw PyErrOccurred();
}

Ref str(const char* s) { return Ref::take(PyUnicode_FromString(s)); }
Ref str(const std::string& s) { return Ref::take(PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t)s.size())); }
Ref integer(long long v) { return Ref::take(PyLong_FromLongLong(v)); }

// The UTF-8 buffer belongs to the str object, so the bytes are copied out and the result may
// outlive text. Copying by length keeps embedded NUL characters.
std::string to_string(PyObject* text) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text, &n);
    if (!s) throw PyErrOccurred();
    return std::string(s, (size_t)n);
}

Ref import(const char* name) { return Ref::take(PyImport_ImportModule(name)); }

namespace {

// `from <module> import <names>` as the import statement runs it: the module, with its
// submodules among `names` imported too.
Ref import_for(PyObject* ns, const char* module, std::initializer_list<const char*> names, int level) {
    // A non-empty fromlist makes the import return the named module itself, not its top-level
    // package, and load any listed name that is a submodule. With level 1, "command" is resolved
    // against the package that ns belongs to.
    Ref fromlist = Ref::take(PyList_New(0));
    for (const char* n : names) require_ok(PyList_Append(fromlist.get(), str(n).get()));
    return Ref::take(PyImport_ImportModuleLevel(module, ns, nullptr, fromlist.get(), level));
}

// One name of that module, with the import statement's ImportError when it is absent.
Ref imported_name(const Ref& mod, const char* name) {
    PyObject* v = PyObject_GetAttrString(mod.get(), name);
    if (v) return Ref::steal(v);
    // Only a missing attribute becomes ImportError; any other failure of the lookup propagates
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrOccurred();
    PyErr_Clear();
    Ref modname = getattr(mod.get(), "__name__");
    Ref msg = Ref::take(PyUnicode_FromFormat("cannot import name '%s' from '%U'", name, modname.get()));
    // The exception is built by a call so that it carries the name attribute, which setting a
    // plain message would leave unset.
    Ref exc = call(Ref::borrow(PyExc_ImportError), {msg}, {{"name", modname}});
    PyErr_SetObject(PyExc_ImportError, exc.get());
    throw PyErrOccurred();
}

}  // namespace

void bind_from(PyObject* ns, const char* module, std::initializer_list<const char*> names, int level) {
    Ref mod = import_for(ns, module, names, level);
    // Names are bound one at a time, so when the second of three is absent the first stays bound
    // in ns.
    for (const char* n : names) set(ns, n, imported_name(mod, n));
}

Ref import_from(PyObject* ns, const char* module, const char* name, int level) {
    return imported_name(import_for(ns, module, {name}, level), name);
}

// The key is the string as given: "a.b" would bind the submodule under "a.b", not the package
// under "a".
void bind_import(PyObject* ns, const char* name) { set(ns, name, import(name)); }

void set(PyObject* ns, const char* name, const Ref& value) {
    require_ok(PyDict_SetItemString(ns, name, value.get()));
}

Ref lookup(PyObject* dict, PyObject* key) {
    // Unlike PyDict_GetItem, this form keeps errors from hashing or comparing the key, so a null
    // result needs the check below to tell "absent" from "failed".
    PyObject* v = PyDict_GetItemWithError(dict, key);  // borrowed
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) throw PyErrOccurred();
    return Ref();
}

Ref lookup(PyObject* dict, const char* key) { return lookup(dict, str(key).get()); }

Ref global(PyObject* ns, const char* name) {
    Ref key = str(name);
    if (Ref v = lookup(ns, key.get())) return v;
    // ns['__builtins__'] as the interpreter uses it: a module stands for its dict.
    Ref b = lookup(ns, "__builtins__");
    PyObject* bd = nullptr;
    if (b) bd = PyModule_Check(b.get()) ? PyModule_GetDict(b.get()) : b.get();
    // A missing or non-dict __builtins__ falls back to the builtins of the running frame. bd is a
    // borrowed pointer on each of these paths, so it is not released here.
    if (!bd || !PyDict_Check(bd)) bd = PyEval_GetBuiltins();
    if (bd) {
        if (Ref v = lookup(bd, key.get())) return v;
    }
    Ref exc = call(Ref::borrow(PyExc_NameError),
                   {Ref::take(PyUnicode_FromFormat("name '%s' is not defined", name))}, {{"name", key}});
    PyErr_SetObject(PyExc_NameError, exc.get());
    throw PyErrOccurred();
}

Ref getattr(PyObject* o, const char* name) { return Ref::take(PyObject_GetAttrString(o, name)); }

// Whatever the lookup raised is dropped, not only AttributeError, so an empty result does not
// prove that the attribute is absent.
Ref peek_attr(PyObject* o, const char* name) {
    if (!o) return {};
    PyObject* v = PyObject_GetAttrString(o, name);
    if (!v) PyErr_Clear();
    return Ref::steal(v);
}

static Ref vcall(PyObject* fn, PyObject* self, std::initializer_list<Ref> args, std::initializer_list<Kw> kwargs) {
    std::vector<PyObject*> v;
    v.reserve(2 + args.size() + kwargs.size());
    // The empty first slot is what PY_VECTORCALL_ARGUMENTS_OFFSET promises the callee: it may
    // overwrite the slot before the arguments for the call, for instance to prepend self without
    // copying the array.
    v.push_back(nullptr);
    if (self) v.push_back(self);
    for (const Ref& a : args) v.push_back(a.get());
    // Counted before the keyword values are appended, less the empty slot. Two arguments and one
    // keyword give v = {null, a, b, k}, npos = 2 and a kwnames tuple of length 1.
    size_t npos = v.size() - 1;
    Ref kwnames;
    if (kwargs.size()) {
        kwnames = Ref::take(PyTuple_New((Py_ssize_t)kwargs.size()));
        Py_ssize_t i = 0;
        for (const Kw& k : kwargs) {
            // The tuple takes over the reference to the name. The values in v are borrowed, kept
            // alive by the initializer lists until the call returns, and must stay in the same
            // order as kwnames.
            PyTuple_SET_ITEM(kwnames.get(), i++, str(k.name).release());
            v.push_back(k.value.get());
        }
    }
    return Ref::take(PyObject_Vectorcall(fn, v.data() + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

Ref call(const Ref& fn, std::initializer_list<Ref> args, std::initializer_list<Kw> kwargs) {
    return vcall(fn.get(), nullptr, args, kwargs);
}

Ref call_method(PyObject* o, const char* name, std::initializer_list<Ref> args, std::initializer_list<Kw> kwargs) {
    // The attribute fetched here is already bound to o, so no separate self is passed.
    Ref m = getattr(o, name);
    return vcall(m.get(), nullptr, args, kwargs);
}

bool truthy(PyObject* o) { return require_ok(PyObject_IsTrue(o)) != 0; }

Ref getitem(PyObject* o, const Ref& key) { return Ref::take(PyObject_GetItem(o, key.get())); }
Ref getitem(PyObject* o, const char* key) { return getitem(o, str(key)); }

Ref dict(std::initializer_list<std::pair<const char*, Ref>> items) {
    Ref d = Ref::take(PyDict_New());
    for (auto& kv : items) require_ok(PyDict_SetItemString(d.get(), kv.first, kv.second.get()));
    return d;
}

Ref tuple(std::initializer_list<Ref> items) {
    Ref t = Ref::take(PyTuple_New((Py_ssize_t)items.size()));
    Py_ssize_t i = 0;
    // Elements of an initializer list are const, so each Ref is copied and the copy's reference is
    // handed to the tuple, which steals it.
    for (const Ref& r : items) PyTuple_SET_ITEM(t.get(), i++, Ref(r).release());
    return t;
}

// Writes into the class_ns passed in: __module__ is overwritten when module_ns has a __name__,
// while an existing __qualname__ is kept. bases must be a tuple, since its size and items are read
// without a type check.
Ref new_class(PyObject* module_ns, const char* name, const Ref& bases, const Ref& class_ns) {
    if (Ref modname = lookup(module_ns, "__name__")) set(class_ns.get(), "__module__", modname);
    if (!lookup(class_ns.get(), "__qualname__"))
        require_ok(PyDict_SetItemString(class_ns.get(), "__qualname__", str(name).get()));
    Ref meta = Ref::borrow((PyObject*)&PyType_Type);
    // The first base's own type is called, so a base made by ABCMeta yields a call to ABCMeta;
    // with no bases it is type.
    if (PyTuple_GET_SIZE(bases.get()) > 0) meta = Ref::borrow((PyObject*)Py_TYPE(PyTuple_GET_ITEM(bases.get(), 0)));
    return call(meta, {str(name), bases, class_ns});
}

Ref fetch_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return Ref();
    // Before 3.12 the value may still be a bare argument or null; normalising turns it into an
    // exception instance, to which the traceback can then be attached.
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(tb);
    Py_DECREF(type);
    return Ref::steal(value);
#endif
}

void restore_error(Ref exc) {
    // An empty Ref leaves the error indicator as it is, so the result of fetch_error can be passed
    // back even when nothing was raised.
    if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    // PyErr_Restore steals all three references: the type gets a new one, value was released from
    // the Ref, and PyException_GetTraceback returns a new one or null.
    PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(value)), value, PyException_GetTraceback(value));
#endif
}

void chain_context(Ref context) {
    Ref now = fetch_error();
    // An exception must not become its own context, hence the identity test.
    // PyException_SetContext steals the reference, so context is released into it.
    if (now && context && now.get() != context.get()) PyException_SetContext(now.get(), context.release());
    restore_error(std::move(now));
}

void unpack2(const Ref& pair, Ref& a, Ref& b) {
    PyObject* it = PyObject_GetIter(pair.get());
    if (!it) {
        // Any TypeError from obtaining the iterator is replaced by the unpacking message; other
        // errors pass through.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(pair.get())->tp_name);
        }
        throw PyErrOccurred();
    }
    Ref iter = Ref::steal(it);
    Ref* out[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(iter.get());
        if (!v) {
            // PyIter_Next returns null both at the end and on error, and only the indicator tells
            // them apart. At a plain end, i is the number of items received: 0 for an empty
            // iterable, 1 for a single item.
            if (PyErr_Occurred()) throw PyErrOccurred();
            raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
        }
        *out[i] = Ref::steal(v);
    }
    // One item past the second is requested to detect a surplus, so even an endless iterator is
    // advanced at most three times. By then a and b have already been assigned.
    PyObject* extra = PyIter_Next(iter.get());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw PyErrOccurred();
}

}  // namespace sw
