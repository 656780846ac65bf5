// The native function type, and how a module declares its callables.
//
// Every function and method of the system is an instance of this one type. It looks
// like a Python function to callers, help(), IDEs and FastAPI: it carries __name__,
// __qualname__, __module__, __doc__, __annotations__, __defaults__, __kwdefaults__,
// __globals__, a synthetic __code__ (argument names, and CO_COROUTINE for coroutine
// functions) and __signature__; it binds like a function (tp_descr_get), so it can
// serve as an instance method, or be wrapped in staticmethod.
//
// A callable is declared once, beside its implementation:
//
//     Ref generate_keyinfo(const Scope& g, const Ref& password, const Ref& iterations, const Ref& dklen);
//     ...
//     cls.def_static("generate_keyinfo", generate_keyinfo, returns(pair),
//                    arg("password", str_t), arg("iterations", int_t) = integer(200000),
//                    arg("dklen", int_t) = integer(32));
//
// The compiler checks that the implementation takes exactly one parameter per `arg`.
// Arguments are bound by position or keyword with the interpreter's own TypeError
// wording, defaults filled in; the implementation gets the module namespace the
// function was defined in (`Scope`, so global names are looked up at each call) or,
// for a function that carries state, that state's C++ struct (see box.hpp).
#pragma once
#include <Python.h>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/box.hpp"
#include "runtime/object.hpp"
#include "runtime/util.hpp"

namespace sw {

// One parameter as Python sees it: `arg("iterations", int_t) = integer(200000)`.
struct Arg {
    const char* name;
    Ref annotation;     // null: no annotation
    Ref default_value;  // null: required
    Arg& operator=(Ref v) {
        default_value = std::move(v);
        return *this;
    }
};
inline Arg arg(const char* name, Ref annotation = {}) { return Arg{name, std::move(annotation), {}}; }

// Other parts of a declaration, in any order among the args.
struct Doc { const char* text; };
struct Returns { Ref type; };
struct IsCoroutine {};
inline Doc doc(const char* text) { return Doc{text}; }
inline Returns returns(Ref type) { return Returns{std::move(type)}; }
inline IsCoroutine coroutine() { return {}; }

// The module namespace of a function: what a Python function's globals are.
struct Scope {
    PyObject* ns;  // borrowed
    Ref operator()(const char* name) const { return global(ns, name); }
    // `name.attr`, e.g. g.attr("json", "dumps").
    Ref attr(const char* name, const char* attribute) const { return getattr(global(ns, name).get(), attribute); }
};

// What the binding layer hands an implementation thunk.
struct Invocation {
    PyObject* globals;       // borrowed
    PyObject* state;         // the function's state box, or NULL (borrowed)
    PyObject* const* args;   // one per parameter, defaults filled in (borrowed)
};
using Thunk = Ref (*)(void (*impl)(), const Invocation&);

// The runtime form of a declaration.
struct FunctionSpec {
    std::string qualname;  // "FileEncryptor.load_package_from_file"; __name__ is its last part
    const char* doc = nullptr;
    std::vector<Arg> params;
    Ref returns;
    bool coroutine = false;
    Ref state;  // a box (box.hpp), or null
    void (*impl)() = nullptr;
    Thunk thunk = nullptr;
};

// A new function object defined in module namespace `globals`.
Ref new_function(PyObject* globals, FunctionSpec spec);

namespace detail {

template <class T> struct is_arg : std::false_type {};
template <> struct is_arg<Arg> : std::true_type {};

template <class... E>
constexpr size_t count_args() { return (size_t(0) + ... + size_t(is_arg<std::decay_t<E>>::value)); }

inline void apply(FunctionSpec& s, Arg a) { s.params.push_back(std::move(a)); }
inline void apply(FunctionSpec& s, Doc d) { s.doc = d.text; }
inline void apply(FunctionSpec& s, Returns r) { s.returns = std::move(r.type); }
inline void apply(FunctionSpec& s, IsCoroutine) { s.coroutine = true; }

// A parameter of an implementation receives its argument as a borrowed `const Ref&`
// (or `Ref` by value) or as the raw borrowed pointer.
template <class P> struct Param;
template <> struct Param<PyObject*> { static PyObject* from(PyObject* o) { return o; } };
template <> struct Param<const Ref&> { static Ref from(PyObject* o) { return Ref::borrow(o); } };
template <> struct Param<Ref> { static Ref from(PyObject* o) { return Ref::borrow(o); } };

template <class... P, size_t... I>
Ref call_scoped(Ref (*f)(const Scope&, P...), const Invocation& c, std::index_sequence<I...>) {
    return f(Scope{c.globals}, Param<P>::from(c.args[I])...);
}
template <class... P>
Ref scoped_thunk(void (*impl)(), const Invocation& c) {
    auto f = reinterpret_cast<Ref (*)(const Scope&, P...)>(impl);
    return call_scoped(f, c, std::index_sequence_for<P...>{});
}

template <class S, class... P, size_t... I>
Ref call_stateful(Ref (*f)(S&, P...), const Invocation& c, std::index_sequence<I...>) {
    return f(unbox<S>(c.state), Param<P>::from(c.args[I])...);
}
template <class S, class... P>
Ref stateful_thunk(void (*impl)(), const Invocation& c) {
    auto f = reinterpret_cast<Ref (*)(S&, P...)>(impl);
    return call_stateful(f, c, std::index_sequence_for<P...>{});
}

template <class... E>
FunctionSpec make_spec(std::string qualname, E&&... extra) {
    FunctionSpec s;
    s.qualname = std::move(qualname);
    (apply(s, std::forward<E>(extra)), ...);
    return s;
}

}  // namespace detail

// A function whose implementation takes the module scope: `Ref impl(const Scope&, params...)`.
template <class... P, class... E>
Ref function(PyObject* ns, std::string qualname, Ref (*impl)(const Scope&, P...), E&&... extra) {
    static_assert(sizeof...(P) == detail::count_args<E...>(),
                  "the implementation must take exactly one parameter per arg(...)");
    FunctionSpec s = detail::make_spec(std::move(qualname), std::forward<E>(extra)...);
    s.impl = reinterpret_cast<void (*)()>(impl);
    s.thunk = &detail::scoped_thunk<P...>;
    return new_function(ns, std::move(s));
}

// A function that carries state: `Ref impl(S& state, params...)`, `state` a box of S.
template <class S, class... P, class... E>
Ref function(PyObject* ns, std::string qualname, const Boxed<S>& state, Ref (*impl)(S&, P...), E&&... extra) {
    static_assert(sizeof...(P) == detail::count_args<E...>(),
                  "the implementation must take exactly one parameter per arg(...)");
    FunctionSpec s = detail::make_spec(std::move(qualname), std::forward<E>(extra)...);
    s.state = state.ref;
    s.impl = reinterpret_cast<void (*)()>(impl);
    s.thunk = &detail::stateful_thunk<S, P...>;
    return new_function(ns, std::move(s));
}

// `def name(...)` at module level: creates the function and binds it in `ns`.
template <class... A>
Ref def(PyObject* ns, const char* name, A&&... a) {
    Ref f = function(ns, name, std::forward<A>(a)...);
    set(ns, name, f);
    return f;
}

// `staticmethod(f)`, through the type so that the wrapper copies __name__, __doc__ and
// the rest as it does for a Python function.
Ref staticmethod(const Ref& f);

// A class statement: its namespace filled in order, then `type(name, bases, namespace)`
// (or the first base's metaclass) with __module__ and __qualname__ set.
class ClassDef {
public:
    ClassDef(PyObject* module_ns, const char* name);
    ClassDef& set(const char* attribute, const Ref& value);
    ClassDef& doc(const char* text);
    // An instance method (binds like a function).
    template <class... A>
    ClassDef& def(const char* name, A&&... a) {
        return set(name, function(module_ns_, qualified(name), std::forward<A>(a)...));
    }
    template <class... A>
    ClassDef& def_static(const char* name, A&&... a) {
        return set(name, staticmethod(function(module_ns_, qualified(name), std::forward<A>(a)...)));
    }
    PyObject* ns() const { return ns_.get(); }
    Ref make(const Ref& bases) const;
    Ref make() const { return make(tuple({})); }

private:
    std::string qualified(const char* name) const { return name_ + "." + name; }
    PyObject* module_ns_;
    std::string name_;
    Ref ns_;
};

}  // namespace sw
