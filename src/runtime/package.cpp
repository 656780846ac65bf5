// The package definition, and the path hook, finder and loader for its submodules.
#include "runtime/package.hpp"

#include <string>

#include "runtime/box.hpp"
#include "runtime/function.hpp"
#include "runtime/types.hpp"
#include "runtime/util.hpp"

namespace sw {
namespace {

// What the hook, the finder and the loader know: the package and its one path entry;
// the finder also hands out the loader, and the hook makes finders of its class.
struct MachineryState {
    const PackageDef* def;
    Ref entry;
    Ref finder_class;
    Ref loader;
    template <class F>
    void refs(F&& f) {
        f(entry);
        f(finder_class);
        f(loader);
    }
};

const Submodule* lookup_submodule(const PackageDef* def, PyObject* fullname) {
    if (!PyUnicode_Check(fullname)) return nullptr;
    std::string full = to_string(fullname);
    std::string prefix = std::string(def->name) + ".";
    if (full.compare(0, prefix.size(), prefix) != 0) return nullptr;
    std::string rest = full.substr(prefix.size());
    for (size_t i = 0; i < def->count; ++i)
        if (rest == def->submodules[i].name) return &def->submodules[i];
    return nullptr;
}

const Submodule& require_submodule(const PackageDef* def, PyObject* fullname) {
    const Submodule* sub = lookup_submodule(def, fullname);
    if (!sub) raise_format(PyExc_ImportError, "no submodule named %R", fullname);
    return *sub;
}

Ref find_spec(MachineryState& st, const Ref&, const Ref& fullname, const Ref&) {
    if (!lookup_submodule(st.def, fullname.get())) return none();
    Ref machinery = import("importlib.machinery");
    return call(getattr(machinery.get(), "ModuleSpec"), {fullname, st.loader}, {{"origin", fullname}});
}

Ref invalidate_caches(MachineryState&, const Ref&) { return none(); }

Ref iter_modules(MachineryState& st, const Ref&, const Ref& prefix) {
    Ref out = Ref::take(PyList_New(0));
    for (size_t i = 0; i < st.def->count; ++i) {
        Ref name = Ref::take(PyNumber_Add(prefix.get(), str(st.def->submodules[i].name).get()));
        require_ok(PyList_Append(out.get(), tuple({name, boolean(false)}).get()));
    }
    return Ref::take(PyObject_GetIter(out.get()));
}

void run_body(const MachineryState& st, PyObject* fullname, PyObject* ns) {
    const Submodule& sub = require_submodule(st.def, fullname);
    if (!PyDict_Check(ns)) raise(PyExc_TypeError, "namespace must be a dict");
    // Where a Python module has it: before the names its body binds.
    if (!lookup(ns, "__builtins__")) {
        PyObject* builtins = PyEval_GetBuiltins();
        if (builtins) set(ns, "__builtins__", Ref::borrow(builtins));
    }
    sub.body(ns);
}

Ref create_module(MachineryState&, const Ref&, const Ref&) { return none(); }

Ref exec_module(MachineryState& st, const Ref&, const Ref& module) {
    Ref spec = getattr(module.get(), "__spec__");
    Ref name = getattr(spec.get(), "name");
    Ref ns = getattr(module.get(), "__dict__");
    run_body(st, name.get(), ns.get());
    return none();
}

Ref exec_in(MachineryState& st, const Ref&, const Ref& fullname, const Ref& ns) {
    run_body(st, fullname.get(), ns.get());
    return none();
}

Ref get_code(MachineryState& st, const Ref&, const Ref& fullname) {
    require_submodule(st.def, fullname.get());
    // Import-machinery glue: the code object only hands globals() to the native body.
    Ref src = Ref::take(PyUnicode_FromFormat("__loader__.exec_in(%R, globals())\n", fullname.get()));
    Ref filename = Ref::take(PyUnicode_FromFormat("<%U>", fullname.get()));
    return Ref::take(Py_CompileString(to_string(src.get()).c_str(), to_string(filename.get()).c_str(), Py_file_input));
}

Ref is_package(MachineryState&, const Ref&, const Ref&) { return boolean(false); }

Ref path_hook(MachineryState& st, const Ref& path) {
    int eq = PyUnicode_Check(path.get()) ? PyObject_RichCompareBool(path.get(), st.entry.get(), Py_EQ) : 0;
    if (eq < 0) throw PyErrOccurred();
    if (!eq) raise(PyExc_ImportError, "not a path entry of this package");
    Ref finder = st.finder_class.call();
    require_ok(PyObject_SetAttrString(finder.get(), "path", path.get()));
    return finder;
}

// Removes hooks that an earlier load of this package installed for the same entry.
void drop_previous_hooks(const Ref& hooks, const Ref& entry) {
    for (Py_ssize_t i = PyList_GET_SIZE(hooks.get()) - 1; i >= 0; --i) {
        if (i >= PyList_GET_SIZE(hooks.get())) continue;
        Ref h = Ref::borrow(PyList_GET_ITEM(hooks.get(), i));
        PyObject* mark = PyObject_GetAttrString(h.get(), "__package_entry__");
        if (!mark) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrOccurred();
            PyErr_Clear();  // an ordinary hook
            continue;
        }
        int eq = PyObject_RichCompareBool(mark, entry.get(), Py_EQ);
        Py_DECREF(mark);
        if (eq < 0) throw PyErrOccurred();
        if (eq) require_ok(PySequence_DelItem(hooks.get(), i));
    }
}

void install_machinery(PyObject* package, const PackageDef* def) {
    PyObject* ns = PyModule_GetDict(package);  // borrowed
    Ref file = Ref::take(PyModule_GetFilenameObject(package));
    Ref os_path = import("os.path");
    Ref dir = call(getattr(os_path.get(), "dirname"), {file});
    Ref entry = call(getattr(os_path.get(), "join"), {dir, str(def->name)});

    Ref path = Ref::take(PyList_New(0));
    require_ok(PyList_Append(path.get(), entry.get()));
    set(ns, "__path__", path);
    set(ns, "__package__", str(def->name));
    Ref spec = lookup(ns, "__spec__");
    if (spec && spec.get() != Py_None)
        require_ok(PyObject_SetAttrString(spec.get(), "submodule_search_locations", path.get()));

    // Loader: one instance per package.
    auto loader_state = make_box<MachineryState>(def, entry, Ref(), Ref());
    ClassDef loader_cls(ns, "SubmoduleLoader");
    loader_cls.def("create_module", loader_state, create_module, arg("self"), arg("spec"))
        .def("exec_module", loader_state, exec_module, arg("self"), arg("module"))
        .def("exec_in", loader_state, exec_in, arg("self"), arg("fullname"), arg("namespace"))
        .def("get_code", loader_state, get_code, arg("self"), arg("fullname"))
        .def("is_package", loader_state, is_package, arg("self"), arg("fullname"));
    Ref loader = loader_cls.make().call();

    auto finder_state = make_box<MachineryState>(def, entry, Ref(), loader);
    ClassDef finder_cls(ns, "SubmoduleFinder");
    finder_cls.def("find_spec", finder_state, find_spec, arg("self"), arg("fullname"), arg("target") = none())
        .def("invalidate_caches", finder_state, invalidate_caches, arg("self"))
        .def("iter_modules", finder_state, iter_modules, arg("self"), arg("prefix") = str(""));
    Ref finder_class = finder_cls.make();

    auto hook_state = make_box<MachineryState>(def, entry, finder_class, loader);
    Ref hook = function(ns, "path_hook", hook_state, path_hook, arg("path"));

    Ref sys = import("sys");
    Ref hooks = getattr(sys.get(), "path_hooks");
    if (!PyList_Check(hooks.get())) raise(PyExc_TypeError, "sys.path_hooks must be a list");
    drop_previous_hooks(hooks, entry);
    require_ok(PyObject_SetAttrString(hook.get(), "__package_entry__", entry.get()));
    require_ok(PyList_Insert(hooks.get(), 0, hook.get()));
    Ref cache = getattr(sys.get(), "path_importer_cache");
    if (PyDict_Check(cache.get()) && require_ok(PyDict_Contains(cache.get(), entry.get())) == 1)
        require_ok(PyDict_DelItem(cache.get(), entry.get()));
}

// The one package this shared object defines.
const PackageDef* the_package = nullptr;

int exec_package(PyObject* module) {
    return boundary<int>(-1, [&] {
        install_machinery(module, the_package);
        if (the_package->body) the_package->body(PyModule_GetDict(module));
        return 0;
    });
}

PyModuleDef_Slot package_slots[] = {
    {Py_mod_exec, (void*)exec_package},
#if PY_VERSION_HEX >= 0x030C0000
    // Legacy sub-interpreters (sharing the main GIL) may load it; the runtime's types are
    // static, so an interpreter with a GIL of its own gets ImportError.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

PyModuleDef package_module_def = {PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, package_slots,
                                  nullptr, nullptr, nullptr};

}  // namespace

PyObject* init_package(const PackageDef& def) {
    the_package = &def;
    set_runtime_package(def.name);
    package_module_def.m_name = def.name;
    return PyModuleDef_Init(&package_module_def);
}

namespace {
std::string& runtime_package() {
    static std::string name = "sealwick";
    return name;
}
}  // namespace

void set_runtime_package(const char* package) { runtime_package() = package; }

std::string runtime_type_name(const char* short_name) { return runtime_package() + "." + short_name; }

}  // namespace sw
