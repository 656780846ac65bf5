// Package `sealwick`: the extension module's entry point and the package initialisation.
#include <Python.h>

#include "runtime/package.hpp"
#include "runtime/util.hpp"
#include "sealwick/modules.hpp"

namespace {
using namespace sw;

// Fills the package namespace with the public names of its submodules and passes the package
// definition on when Python imports the extension through PyInit_sealwick. The package body binds
// the names, sets up logging and publishes __all__ from the list here. A name in this list must
// also be bound by package_body, or a star import raises AttributeError.
const char* const kExported[] = {"b64e", "b64d", "utc_now_iso", "parse_iso", "KeyInfo", "KeyManager", "FileEncryptor",
                                 "generate_keyfile", "encrypt_file", "decrypt_file"};

void package_body(PyObject* ns) {
    bind_from(ns, "utilities", {"b64e", "b64d", "utc_now_iso", "parse_iso"}, 1);
    bind_from(ns, "keymanager", {"KeyInfo", "KeyManager"}, 1);
    bind_from(ns, "encryption", {"FileEncryptor"}, 1);
    bind_from(ns, "command", {"generate_keyfile", "encrypt_file", "decrypt_file"}, 1);
    bind_import(ns, "logging");
    Ref logging = global(ns, "logging");
    Ref logger = call(getattr(logging.get(), "getLogger"), {global(ns, "__name__")});
    Ref handler = getattr(logging.get(), "NullHandler").call();
    call_method(logger.get(), "addHandler", {handler});
    // This goes through the root logger, not the one just given the NullHandler; at the root's
    // default level, WARNING, it is filtered out.
    call(getattr(logging.get(), "info"), {str("Welcom Sealwick!")});
    Ref all = Ref::take(PyList_New(0));
    for (const char* n : kExported) require_ok(PyList_Append(all.get(), str(n).get()));
    set(ns, "__all__", all);
}

const Submodule submodules[] = {
    {"utilities", sealwick::utilities_body}, {"keymanager", sealwick::keymanager_body},
    {"encryption", sealwick::encryption_body}, {"command", sealwick::command_body},
    {"cli", sealwick::cli_body},
};
const PackageDef package_def = {"sealwick", submodules, sizeof(submodules) / sizeof(submodules[0]), package_body};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_sealwick(void) {
    return sw::init_package(package_def);
}
