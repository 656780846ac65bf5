// Path hook, finder and loader for the submodules of a single-shared-object package.
#include "runtime/package.hpp"

#include <cstring>
#include <string>

#include "runtime/function.hpp"
#include "runtime/util.hpp"

namespace sw {
namespace {

// Makes submodules compiled into one shared object importable through the standard path-based
// import system. install_package gives the package a one-entry __path__ and puts a hook for that
// entry at the front of sys.path_hooks. An import then goes from the hook to a finder, whose spec
// names the loader, and the loader runs the submodule's C++ body over the module namespace. The
// methods have no C++ state of their own: they read a closure tuple whose slot 0 is a capsule
// around the PackageDef. Slots 2 and 3 hold None until the finder class and loader exist, so
// creation order matters.
const PackageDef* def_of(PyObject* capsule) {
    return static_cast<const PackageDef*>(PyCapsule_GetPointer(capsule, "sealwick.package"));
}

// Closure layout shared by every finder/loader method: (capsule, entry, finder class, loader).
PyObject* closure_item(const Call& c, Py_ssize_t i) { return PyTuple_GET_ITEM(c.closure, i); }

// Maps a full dotted name to its table entry, or nullptr when the name is no str, lies outside the
// package or is not listed. For a package "pkg", "pkg.a" leaves the rest "a", which is searched
// for; plain "pkg" fails the comparison with "pkg.".
const Submodule* lookup(const PackageDef* def, PyObject* fullname) {
    if (!PyUnicode_Check(fullname)) return nullptr;
    std::string full = to_string(fullname);
    std::string prefix = std::string(def->name) + ".";
    if (full.compare(0, prefix.size(), prefix) != 0) return nullptr;
    std::string rest = full.substr(prefix.size());
    for (size_t i = 0; i < def->count; ++i)
        if (rest == def->submodules[i].name) return &def->submodules[i];
    return nullptr;
}

// Here c[0] is self and c[1] the full name. None for an unknown name tells the import system that
// this finder has nothing, so the usual ModuleNotFoundError follows instead of an error from here.
Ref finder_find_spec(const Call& c) {
    const PackageDef* def = def_of(closure_item(c, 0));
    if (!lookup(def, c[1])) return none();
    Ref machinery = import("importlib.machinery");
    return call(getattr(machinery.get(), "ModuleSpec"), {Ref::borrow(c[1]), Ref::borrow(closure_item(c, 3))},
                {{"origin", Ref::borrow(c[1])}});
}

Ref finder_invalidate_caches(const Call&) { return none(); }

Ref finder_iter_modules(const Call& c) {
    const PackageDef* def = def_of(closure_item(c, 0));
    Ref out = Ref::take(PyList_New(0));
    for (size_t i = 0; i < def->count; ++i) {
        // The prefix goes in front of the unqualified name, as pkgutil expects: "pkg." and "a"
        // give ("pkg.a", False).
        Ref name = Ref::take(PyNumber_Add(c[1], str(def->submodules[i].name).get()));
        require_ok(PyList_Append(out.get(), tuple({name, boolean(false)}).get()));
    }
    return Ref::take(PyObject_GetIter(out.get()));
}

// Common path of exec_module and exec_in. The name is looked up again here because exec_in can be
// called with any arguments, and the dict check must come before the PyDict calls below.
void run_body(const Call& c, PyObject* fullname, PyObject* ns) {
    const Submodule* sub = lookup(def_of(closure_item(c, 0)), fullname);
    if (!sub) raise_format(PyExc_ImportError, "no submodule named %R", fullname);
    if (!PyDict_Check(ns)) raise(PyExc_TypeError, "namespace must be a dict");
    // Where a Python module has it: before the names its body binds.
    if (!PyDict_GetItemString(ns, "__builtins__")) {
        PyObject* builtins = PyEval_GetBuiltins();
        if (builtins) require_ok(PyDict_SetItemString(ns, "__builtins__", builtins));
    }
    sub->body(ns);
}

// None asks the import machinery to create an ordinary module object itself.
Ref loader_create_module(const Call&) { return none(); }

Ref loader_exec_module(const Call& c) {
    // The name comes from the spec, which carries the full name that find_spec accepted, and so
    // matches what lookup needs.
    Ref spec = getattr(c[1], "__spec__");
    Ref name = getattr(spec.get(), "name");
    Ref ns = getattr(c[1], "__dict__");
    run_body(c, name.get(), ns.get());
    return none();
}

// Takes the name as an argument because under `python -m` the namespace's __name__ is "__main__",
// which lookup would not find.
Ref loader_exec_in(const Call& c) {
    run_body(c, c[1], c[2]);
    return none();
}

Ref loader_get_code(const Call& c) {
    // Looking the name up first also proves that c[1] is a str, which %U below requires.
    const Submodule* sub = lookup(def_of(closure_item(c, 0)), c[1]);
    if (!sub) raise_format(PyExc_ImportError, "no submodule named %R", c[1]);
    // Import-machinery glue: the code object only hands globals() to the native body.
    Ref src = Ref::take(PyUnicode_FromFormat("__loader__.exec_in(%R, globals())\n", c[1]));
    Ref filename = Ref::take(PyUnicode_FromFormat("<%U>", c[1]));
    // The code finds `__loader__` in the globals it is executed with, so those must hold this
    // loader, as runpy arranges.
    return call(builtin("compile"), {src, filename, str("exec")});
}

Ref loader_is_package(const Call&) { return boolean(false); }

Ref path_hook(const Call& c) {
    PyObject* entry = closure_item(c, 1);
    // A path that is not a str counts as unequal. ImportError is how a path hook declines an
    // entry, after which the import system tries the next hook; another exception type would break
    // off the search.
    int eq = PyUnicode_Check(c[0]) ? PyObject_RichCompareBool(c[0], entry, Py_EQ) : 0;
    if (eq < 0) throw PyErrOccurred();
    if (!eq) raise(PyExc_ImportError, "not a path entry of this package");
    Ref finder = Ref(Ref::borrow(closure_item(c, 2))).call();
    require_ok(PyObject_SetAttrString(finder.get(), "path", c[0]));
    return finder;
}

// Builds one method of the loader or finder class, with `self` put in front of the given
// parameters. Only the last parameter can get a default, and an empty default_last leaves it
// without one.
Ref method(PyObject* ns, const Ref& closure, const char* cls, const char* name,
           std::initializer_list<const char*> params, Impl impl, Ref default_last = {}) {
    // spec keeps a pointer into this string, so it has to live until new_function has returned.
    std::string qual = std::string(cls) + "." + name;
    FunctionSpec spec{name, qual.c_str()};
    spec.closure = closure;
    spec.params.push_back({"self", {}, {}});
    size_t i = 0;
    for (const char* p : params) {
        ++i;
        spec.params.push_back({p, {}, (i == params.size()) ? default_last : Ref()});
    }
    return new_function(ns, spec, impl);
}

}  // namespace

// Must run before the first submodule import, which relies on both __path__ and the hook. Any
// failing step throws, and what was done before it stays in place.
void install_package(PyObject* package, const PackageDef* def) {
    PyObject* ns = PyModule_GetDict(package);  // borrowed
    Ref file = Ref::take(PyModule_GetFilenameObject(package));
    Ref os_path = import("os.path");
    Ref dir = call(getattr(os_path.get(), "dirname"), {file});
    // With the shared object at "/lib/pkg.so" and the name "pkg" the entry is "/lib/pkg". It
    // serves as a key compared by equality in path_hook, so no such directory has to exist.
    Ref entry = call(getattr(os_path.get(), "join"), {dir, str(def->name)});

    Ref path = Ref::take(PyList_New(0));
    require_ok(PyList_Append(path.get(), entry.get()));
    set(ns, "__path__", path);
    set(ns, "__package__", str(def->name));
    // A missing __spec__ gives an empty Ref, and None is possible too, so both are tested. The
    // spec shares the same list object as __path__.
    Ref spec = Ref::borrow(PyDict_GetItemString(ns, "__spec__"));
    if (spec && spec.get() != Py_None)
        require_ok(PyObject_SetAttrString(spec.get(), "submodule_search_locations", path.get()));

    // The capsule has no destructor and does not own def, so the PackageDef must outlive every
    // import through it. Its name must equal the one def_of passes.
    Ref capsule = Ref::take(PyCapsule_New(const_cast<PackageDef*>(def), "sealwick.package", nullptr));

    // Loader: one instance per package.
    Ref loader_ns = dict();
    // The loader's methods read only slot 0, so the finder class and the loader itself can still
    // be None here.
    Ref base_closure = tuple({capsule, entry, none(), none()});
    set(loader_ns.get(), "create_module", method(ns, base_closure, "SubmoduleLoader", "create_module", {"spec"}, loader_create_module));
    set(loader_ns.get(), "exec_module", method(ns, base_closure, "SubmoduleLoader", "exec_module", {"module"}, loader_exec_module));
    set(loader_ns.get(), "exec_in", method(ns, base_closure, "SubmoduleLoader", "exec_in", {"fullname", "namespace"}, loader_exec_in));
    set(loader_ns.get(), "get_code", method(ns, base_closure, "SubmoduleLoader", "get_code", {"fullname"}, loader_get_code));
    set(loader_ns.get(), "is_package", method(ns, base_closure, "SubmoduleLoader", "is_package", {"fullname"}, loader_is_package));
    Ref loader_cls = new_class(ns, "SubmoduleLoader", tuple({}), loader_ns);
    Ref loader = loader_cls.call();

    Ref closure = tuple({capsule, entry, none(), loader});
    Ref finder_ns = dict();
    set(finder_ns.get(), "find_spec", method(ns, closure, "SubmoduleFinder", "find_spec", {"fullname", "target"}, finder_find_spec, none()));
    set(finder_ns.get(), "invalidate_caches", method(ns, closure, "SubmoduleFinder", "invalidate_caches", {}, finder_invalidate_caches));
    set(finder_ns.get(), "iter_modules", method(ns, closure, "SubmoduleFinder", "iter_modules", {"prefix"}, finder_iter_modules, str("")));
    Ref finder_cls = new_class(ns, "SubmoduleFinder", tuple({}), finder_ns);

    FunctionSpec hook_spec{"path_hook", "path_hook"};
    hook_spec.params = {{"path", {}, {}}};
    hook_spec.closure = tuple({capsule, entry, finder_cls, loader});
    Ref hook = new_function(ns, hook_spec, path_hook);

    // Replace any hook a previous load of this package installed for the same entry.
    Ref sys = import("sys");
    Ref hooks = getattr(sys.get(), "path_hooks");
    if (!PyList_Check(hooks.get())) raise(PyExc_TypeError, "sys.path_hooks must be a list");
    // Runs from the end because deleting an item shifts only those after it, which have been
    // visited already.
    for (Py_ssize_t i = PyList_GET_SIZE(hooks.get()) - 1; i >= 0; --i) {
        // Attribute lookup and comparison may run Python code that shortens the list, so the index
        // is checked again on each pass.
        if (i >= PyList_GET_SIZE(hooks.get())) continue;
        // An owned reference keeps the hook alive even if it leaves the list meanwhile.
        Ref h = Ref::borrow(PyList_GET_ITEM(hooks.get(), i));
        PyObject* mark = PyObject_GetAttrString(h.get(), "__package_entry__");
        if (!mark) { PyErr_Clear(); continue; }
        int eq = PyObject_RichCompareBool(mark, entry.get(), Py_EQ);
        Py_DECREF(mark);
        if (eq < 0) throw PyErrOccurred();
        if (eq) require_ok(PySequence_DelItem(hooks.get(), i));
    }
    // The mark is what the loop above looks for when the package is loaded again.
    require_ok(PyObject_SetAttrString(hook.get(), "__package_entry__", entry.get()));
    // The first hook that accepts an entry wins, so position 0 puts this one ahead of the standard
    // file finder's.
    require_ok(PyList_Insert(hooks.get(), 0, hook.get()));
    // The import system asks this cache before the hooks. A result stored for the entry earlier
    // would keep the new hook from being called.
    Ref cache = getattr(sys.get(), "path_importer_cache");
    if (PyDict_Check(cache.get()) && PyDict_Contains(cache.get(), entry.get()) == 1)
        require_ok(PyDict_DelItem(cache.get(), entry.get()));
}

}  // namespace sw
