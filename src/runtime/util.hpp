// Small helpers over the CPython API that every module body uses: names, imports,
// namespace binding, calls with keywords, classes built with type().
#pragma once
#include <Python.h>
#include <initializer_list>
#include <string>
#include <utility>

#include "runtime/object.hpp"

namespace sw {

Ref str(const char* s);
Ref str(const std::string& s);
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) { return Ref::borrow(b ? Py_True : Py_False); }
Ref integer(long long v);
std::string to_string(PyObject* text);  // UTF-8 of a str; throws on error

// `import name` (absolute).
Ref import(const char* name);
// `from <module> import <names...>` relative to the namespace `ns` when level > 0;
// binds each name in `ns` and raises the interpreter's ImportError when one is absent.
void bind_from(PyObject* ns, const char* module, std::initializer_list<const char*> names, int level = 0);
// The same for one name, evaluated now and returned; nothing is bound.
Ref import_from(PyObject* ns, const char* module, const char* name, int level = 0);
// `import name` bound in ns under its top-level name (no dots used here).
void bind_import(PyObject* ns, const char* name);

// Namespace access. `global` looks a name up as a Python function does: in ns, then in
// ns's __builtins__ (the interpreter's builtins when it has none), and raises NameError.
void set(PyObject* ns, const char* name, const Ref& value);
Ref global(PyObject* ns, const char* name);
// dict[key], or an empty Ref when the key is absent; errors of the lookup propagate.
Ref lookup(PyObject* dict, PyObject* key);
Ref lookup(PyObject* dict, const char* key);

// Attribute lookups and calls.
Ref getattr(PyObject* o, const char* name);
// o.name without raising: empty (the error cleared) when o is null or the lookup fails.
Ref peek_attr(PyObject* o, const char* name);
inline Ref peek_attr(const Ref& o, const char* name) { return peek_attr(o.get(), name); }
struct Kw { const char* name; Ref value; };
Ref call(const Ref& fn, std::initializer_list<Ref> args, std::initializer_list<Kw> kwargs = {});
Ref call_method(PyObject* o, const char* name, std::initializer_list<Ref> args = {},
                std::initializer_list<Kw> kwargs = {});

bool truthy(PyObject* o);  // PyObject_IsTrue that throws
Ref getitem(PyObject* o, const Ref& key);
Ref getitem(PyObject* o, const char* key);

// A dict built in insertion order.
Ref dict(std::initializer_list<std::pair<const char*, Ref>> items = {});
Ref tuple(std::initializer_list<Ref> items);

// `type(name, bases, namespace)` with __module__ (taken from ns['__name__']) and __qualname__ set.
Ref new_class(PyObject* module_ns, const char* name, const Ref& bases, const Ref& class_ns);

// `a, b = pair`, with the interpreter's unpacking errors.
void unpack2(const Ref& pair, Ref& a, Ref& b);

// The raised exception as one normalised object (traceback attached), with the
// indicator cleared; and the reverse. Portable over 3.10-3.13.
Ref fetch_error();
void restore_error(Ref exc);

// Makes `context` the __context__ of the error now set, as raising inside `except` does.
void chain_context(Ref context);

// Runs `step` while an error is pending, as cleanup inside `except`/`finally` does:
// when `step` fails, its error propagates with the pending one as __context__;
// otherwise the pending error is put back.
template <class F>
void after_error(F&& step) {
    Ref err = fetch_error();
    try {
        step();
    } catch (const PyErrOccurred&) {
        chain_context(std::move(err));
        throw;
    }
    restore_error(std::move(err));
}

// `with f: return body(f)` for a file object: closed however `body` ends; an error of
// close() while another propagates takes its place, with the first as its context.
template <class F>
Ref with_closing(const Ref& f, F&& body) {
    Ref result;
    try {
        result = body(f);
    } catch (const PyErrOccurred&) {
        after_error([&] { call_method(f.get(), "close"); });
        throw;
    }
    call_method(f.get(), "close");
    return result;
}

}  // namespace sw
