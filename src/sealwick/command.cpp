// Module sealwick.command: the command functions that read and write files and print progress.
#include "common/atomic.hpp"
#include "common/common.hpp"
#include "sealwick/fastpath.hpp"
#include "sealwick/modules.hpp"

namespace sealwick {
namespace {
using namespace sw;

// Implements the commands that create a keyfile and encrypt or decrypt files, leaving the
// cryptography to KeyManager and FileEncryptor. A master key reaches them as hex text, from a text
// file, or derived from a keyfile and password, and each route ends in one key object passed to
// FileEncryptor. Collaborators are looked up in the module globals at call time, so command_body
// must have bound them first. Errors normally propagate as Python exceptions; a failed decryption
// step is printed and becomes SystemExit(1). The name below is joined to the keyfile's directory
// and also checked against the keyfile's own name.
const char kMasterKeyName[] = "master_key.txt";

// json.load of a whole text file, closed afterwards.
Ref load_json_file(const Scope& g, const Ref& path) {
    return with_open(g, path, "r", nullptr, [&](const Ref& f) { return call(g.attr("json", "load"), {f}); });
}

void encrypt_to_package(const Scope& g, const Ref& input_path, const Ref& output_path, const Ref& master_key) {
    // The map is discarded: while FileEncryptor is the original, the package file is
    // written without building it.
    Ref cls = lookup(g.ns, "FileEncryptor");
    if (cls && encrypt_package_file(cls.get(), input_path, output_path, master_key)) return;
    call(g.attr("FileEncryptor", "encrypt_file_to_package"), {input_path, output_path, master_key});
}

// The keyfile and master_key.txt would be one file, and writing the key would destroy the keyfile.
void refuse_keyfile_named_like_master_key(const Scope& g, const Ref& output) {
    Ref name = getattr(call(g("Path"), {output}).get(), "name");
    int eq = PyUnicode_Check(name.get()) ? PyUnicode_CompareWithASCIIString(name.get(), kMasterKeyName) : 1;
    if (eq == 0)
        raise_format(PyExc_ValueError,
                     "keyfile path %R must not be named master_key.txt: the master key is written to "
                     "master_key.txt beside the keyfile and would overwrite it",
                     output.get());
}

// Writes the hex text to path as a new file, readable and writable by the owner only from its
// creation. A symbolic link at path is replaced, never followed: the user did not name its target.
void write_master_key(const Scope& g, const Ref& path, const Ref& hex) {
    write_atomically(g, path, "w", nullptr, OutputKind::secret,
                     [&](const Ref& f) { return call_method(f.get(), "write", {hex}); });
}

Ref generate_keyfile(const Scope& g, const Ref& password, const Ref& output, const Ref& iterations) {
    refuse_keyfile_named_like_master_key(g, output);

    Ref keyinfo, master_key;
    unpack2(call(g.attr("KeyManager", "generate_keyinfo"), {password, iterations}), keyinfo, master_key);

    Ref keyfile_data = keyfile_map(g, call_method(keyinfo.get(), "to_json"));
    write_atomically(g, output, "w", nullptr, OutputKind::ordinary, [&](const Ref& f) {
        return call(g.attr("json", "dump"), {keyfile_data, f}, {{"indent", integer(2)}});
    });

    Ref parent = getattr(call(g("Path"), {output}).get(), "parent");
    Ref master_key_path = Ref::take(PyNumber_TrueDivide(parent.get(), str(kMasterKeyName).get()));
    write_master_key(g, master_key_path, call_method(master_key.get(), "hex"));

    print(g, concat("Keyfile saved to ", output.get()));
    print(g, concat("Master key saved to ", master_key_path.get()));
    print(g, "IMPORTANT: Keep this file secure and do not share it");
    return none();
}

Ref encrypt_file(const Scope& g, const Ref& input_path, const Ref& output_path, const Ref& keyfile_path,
                 const Ref& password) {
    Ref master_key = key_from_keyfile_data(g, load_json_file(g, keyfile_path), password);
    encrypt_to_package(g, input_path, output_path, master_key);
    print(g, concat("File encrypted and saved to ", output_path.get()));
    return none();
}

Ref encrypt_file_with_master_key(const Scope& g, const Ref& input_path, const Ref& output_path,
                                 const Ref& master_key) {
    Ref exists = call(getattr(g.attr("os", "path").get(), "exists"), {master_key});
    Ref key = truthy(exists.get()) ? read_master_key_file(g, master_key) : fromhex(g, master_key);
    encrypt_to_package(g, input_path, output_path, key);
    print(g, concat("File encrypted and saved to ", output_path.get()));
    return none();
}

// In the handler of a failed decryption: an Exception is printed and ends the command with
// status 1 (a failure there carries the decryption error as its context); others propagate.
[[noreturn]] void report_decryption_error(const Scope& g) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrOccurred();
    Ref err = fetch_error();
    try {
        print(g, concat("Error decrypting file: ", err.get()));
        exit_with(1);
    } catch (const PyErrOccurred&) {
        chain_context(std::move(err));
        throw;
    }
}

Ref decrypt_file(const Scope& g, const Ref& input_path, const Ref& output_path, const Ref& keyfile_path,
                 const Ref& password, const Ref& master_key_content, const Ref& master_key_file) {
    Ref master_key = choose_master_key(
        g, master_key_content, master_key_file, [&] { return load_json_file(g, keyfile_path); }, password);

    // Streamed from the package file into the output while FileEncryptor, the names its
    // methods use and open are the originals; whatever goes wrong there leaves the output
    // untouched and the steps below run.
    Ref cls = lookup(g.ns, "FileEncryptor");
    if (cls) {
        Ref open;
        try {
            open = global(g.ns, "open");
        } catch (const PyErrOccurred&) {
            if (!PyErr_ExceptionMatches(PyExc_NameError)) throw;
            PyErr_Clear();  // the write below raises it
        }
        long long streamed = decrypt_package_file_to(cls.get(), input_path, master_key, output_path, open.get());
        if (streamed == -2) report_decryption_error(g);
        if (streamed >= 0) {
            print(g, concat("File decrypted and saved to ", output_path.get()));
            print(g, Ref::take(PyUnicode_FromFormat("Decrypted size: %lld bytes", streamed)));
            return none();
        }
    }

    // Straight from the file while FileEncryptor and the names its methods use are the
    // originals; what that raises is the decryption's error.
    Ref plain_bytes;
    try {
        if (cls) plain_bytes = decrypt_package_file(cls.get(), input_path, master_key);
    } catch (const PyErrOccurred&) {
        report_decryption_error(g);
    }
    if (!plain_bytes) {
        Ref pkg = call(g.attr("FileEncryptor", "load_package_from_file"), {input_path});
        try {
            plain_bytes = call(g.attr("FileEncryptor", "decrypt_package_to_memory"), {pkg, master_key});
        } catch (const PyErrOccurred&) {
            report_decryption_error(g);
        }
    }

    write_atomically(g, output_path, "wb", nullptr, OutputKind::ordinary,
                     [&](const Ref& f) { return call_method(f.get(), "write", {plain_bytes}); });

    print(g, concat("File decrypted and saved to ", output_path.get()));
    Py_ssize_t size = PyObject_Size(plain_bytes.get());
    if (size < 0) throw PyErrOccurred();
    print(g, Ref::take(PyUnicode_FromFormat("Decrypted size: %zd bytes", size)));
    return none();
}

const char kGenerateDoc[] =
    "\n    Generate keyfile from password\n    \n    Args:\n        password: Password to generate keyfile\n"
    "        output: Output keyfile path\n        iterations: PBKDF2 iterations (default: 200000)\n    ";
const char kEncryptDoc[] =
    "\n    Encrypt file with keyfile\n    \n    Args:\n        input_path: Input file to encrypt\n"
    "        output_path: Output encrypted file path\n        keyfile_path: Keyfile path\n"
    "        password: Password for keyfile\n    ";
const char kEncryptMasterDoc[] =
    "\n    Encrypt file directly with master key\n    \n    Args:\n        input_path: Input file to encrypt\n"
    "        output_path: Output encrypted file path\n        master_key_content: Master key content in hex format\n    ";
const char kDecryptDoc[] =
    "\n    Decrypt file with master key or keyfile and password\n    \n    Args:\n"
    "        input_path: Input encrypted file\n        output_path: Output decrypted file path\n"
    "        keyfile_path: Keyfile path\n        password: Password for keyfile\n"
    "        master_key_content: Master key content in hex format\n"
    "        master_key_file: Master key file path (hex format)\n    ";

}  // namespace

void command_body(PyObject* ns) {
    set(ns, "__doc__", str("\nSealwick Commands - 提供可调用的命令函数\n"));
    bind_import(ns, "os");
    bind_import(ns, "json");
    bind_import(ns, "sys");
    bind_from(ns, "datetime", {"datetime", "timezone"});
    bind_from(ns, "pathlib", {"Path"});
    bind_from(ns, "keymanager", {"KeyManager", "KeyInfo"}, 1);
    bind_from(ns, "encryption", {"FileEncryptor"}, 1);

    Ref str_t = global(ns, "str"), int_t = global(ns, "int"), nothing = none();
    def(ns, "generate_keyfile", generate_keyfile, doc(kGenerateDoc), arg("password", str_t), arg("output", str_t),
        arg("iterations", int_t) = integer(200000), returns(nothing));
    def(ns, "encrypt_file", encrypt_file, doc(kEncryptDoc), arg("input_path", str_t), arg("output_path", str_t),
        arg("keyfile_path", str_t), arg("password", str_t), returns(nothing));
    def(ns, "encrypt_file_with_master_key", encrypt_file_with_master_key, doc(kEncryptMasterDoc),
        arg("input_path", str_t), arg("output_path", str_t), arg("master_key", str_t), returns(nothing));
    def(ns, "decrypt_file", decrypt_file, doc(kDecryptDoc), arg("input_path", str_t), arg("output_path", str_t),
        arg("keyfile_path", str_t), arg("password", str_t), arg("master_key_content", str_t) = none(),
        arg("master_key_file", str_t) = none(), returns(nothing));
}

}  // namespace sealwick
