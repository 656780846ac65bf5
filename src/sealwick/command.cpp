// Module sealwick.command: the command functions that read and write files and print progress.
#include <fcntl.h>

#include "runtime/function.hpp"
#include "runtime/util.hpp"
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

// `path` may also be an open descriptor, as in write_master_key; the file object then owns it and
// closes it. Text modes use the default encoding, as none is passed.
Ref open_file(const Ref& path, const char* mode) { return call(builtin("open"), {path, str(mode)}); }

Ref concat(const char* prefix, PyObject* value) {
    // Goes through str(), so paths and exceptions can be shown as well as strings.
    Ref text = Ref::take(PyObject_Str(value));
    return Ref::take(PyUnicode_Concat(str(prefix).get(), text.get()));
}

// json.load of a whole text file, closed afterwards.
Ref load_json_file(PyObject* g, const Ref& path) {
    // A parse error also closes the file before it propagates.
    return with_closing(open_file(path, "r"), [&](const Ref& f) { return call(getattr(global(g, "json").get(), "load"), {f}); });
}

// The stripped content of a master-key text file.
Ref read_stripped(const Ref& path) {
    return with_closing(open_file(path, "r"), [&](const Ref& f) { return call_method(call_method(f.get(), "read").get(), "strip"); });
}

// The master key from the keyfile's `keyinfo` member and the password.
Ref key_from_keyfile(PyObject* g, const Ref& keyfile_path, const Ref& password) {
    Ref keyfile_data = load_json_file(g, keyfile_path);
    // `keyinfo` is itself JSON text inside the JSON file, as generate_keyfile stores the result of
    // to_json, so it is parsed a second time here. A file without that member raises KeyError.
    Ref keyinfo = call(getattr(global(g, "KeyInfo").get(), "from_json"), {getitem(keyfile_data.get(), "keyinfo")});
    return call(getattr(global(g, "KeyManager").get(), "derive_key"), {password, keyinfo});
}

void encrypt_to_package(PyObject* g, const Ref& input_path, const Ref& output_path, const Ref& master_key) {
    call(getattr(global(g, "FileEncryptor").get(), "encrypt_file_to_package"), {input_path, output_path, master_key});
}

// The keyfile and master_key.txt would be one file, and writing the key would destroy the keyfile.
void refuse_keyfile_named_like_master_key(PyObject* g, const Ref& output) {
    // Only the last path component counts: "out/master_key.txt" is refused, while "out/key.json"
    // passes and gets its master key in "out/master_key.txt".
    Ref name = getattr(call(global(g, "Path"), {output}).get(), "name");
    int eq = PyUnicode_Check(name.get()) ? PyUnicode_CompareWithASCIIString(name.get(), kMasterKeyName) : 1;
    if (eq == 0)
        raise_format(PyExc_ValueError,
                     "keyfile path %R must not be named master_key.txt: the master key is written to "
                     "master_key.txt beside the keyfile and would overwrite it",
                     output.get());
}

// Writes the hex text to path, created or truncated, readable and writable by the owner only.
// The mode is set on the open descriptor before the file is emptied, also for an existing file.
void write_master_key(PyObject* g, const Ref& path, const Ref& hex) {
    Ref os = global(g, "os");
    // Truncated only once the mode is set: a failed chmod leaves an existing key untouched.
    Ref flags = integer(O_WRONLY | O_CREAT);
    // The mode given to open applies only when the file is created, so an existing file keeps its
    // old one until the fchmod below.
    Ref fd = call(getattr(os.get(), "open"), {path, flags, integer(0600)});
    Ref f;
    // Until open_file succeeds the descriptor belongs to this function and must be closed here;
    // afterwards the file object closes it.
    try {
        call(getattr(os.get(), "fchmod"), {fd, integer(0600)});
        // Opening a descriptor with "w" does not empty the file, so it is done explicitly.
        // Otherwise writing 32 characters over an old 64 would leave the last 32 of the old key in
        // place.
        call(getattr(os.get(), "ftruncate"), {fd, integer(0)});
        f = open_file(fd, "w");
    } catch (const PyErrOccurred&) {
        // Closes with the first error set aside, then puts it back, so the caller sees why the
        // write failed; an error from close would carry it as context.
        after_error([&] { call(getattr(os.get(), "close"), {fd}); });
        throw;
    }
    // Buffered text may reach the disk only at close, so an error raised there is reported too and
    // not lost.
    with_closing(f, [&](const Ref& file) { return call_method(file.get(), "write", {hex}); });
}

Ref generate_keyfile(const Call& c) {
    PyObject* g = c.globals;
    Ref password = Ref::borrow(c[0]), output = Ref::borrow(c[1]), iterations = Ref::borrow(c[2]);
    // Comes before any key is generated or file opened, so a refused path leaves the disk
    // unchanged.
    refuse_keyfile_named_like_master_key(g, output);

    Ref keyinfo, master_key;
    // generate_keyinfo returns a pair: the data that goes into the keyfile and the master key
    // itself.
    unpack2(call(getattr(global(g, "KeyManager").get(), "generate_keyinfo"), {password, iterations}), keyinfo, master_key);

    Ref keyinfo_text = call_method(keyinfo.get(), "to_json");
    Ref utc = getattr(global(g, "timezone").get(), "utc");
    // Passing utc makes the time zone-aware, so the stored text ends in "+00:00".
    Ref now = call(getattr(global(g, "datetime").get(), "now"), {utc});
    Ref keyfile_data = dict({{"keyinfo", keyinfo_text}, {"created_at", call_method(now.get(), "isoformat")}});

    // The keyfile is written before the master key, and an existing one is overwritten. If the
    // second write fails, the keyfile stays behind.
    with_closing(open_file(output, "w"), [&](const Ref& f) {
        return call(getattr(global(g, "json").get(), "dump"), {keyfile_data, f}, {{"indent", integer(2)}});
    });

    Ref parent = getattr(call(global(g, "Path"), {output}).get(), "parent");
    // Path's `/` operator joins the names. For "key.json" the parent is "." and the key goes to
    // "master_key.txt" in the current directory.
    Ref master_key_path = Ref::take(PyNumber_TrueDivide(parent.get(), str(kMasterKeyName).get()));
    write_master_key(g, master_key_path, call_method(master_key.get(), "hex"));

    print(concat("Keyfile saved to ", output.get()));
    print(concat("Master key saved to ", master_key_path.get()));
    print("IMPORTANT: Keep this file secure and do not share it");
    return none();
}

Ref encrypt_file(const Call& c) {
    PyObject* g = c.globals;
    Ref input_path = Ref::borrow(c[0]), output_path = Ref::borrow(c[1]);
    // The key is derived before the encryptor is called, so a bad keyfile stops the command before
    // the encryptor gets either path.
    Ref master_key = key_from_keyfile(g, Ref::borrow(c[2]), Ref::borrow(c[3]));
    encrypt_to_package(g, input_path, output_path, master_key);
    print(concat("File encrypted and saved to ", output_path.get()));
    return none();
}

Ref encrypt_file_with_master_key(const Call& c) {
    PyObject* g = c.globals;
    Ref input_path = Ref::borrow(c[0]), output_path = Ref::borrow(c[1]), master_key = Ref::borrow(c[2]);
    // The argument may be a path or the hex text itself. An existing path wins, so hex text that
    // is also the name of a file in the current directory is read as that file.
    Ref exists = call(getattr(getattr(global(g, "os").get(), "path").get(), "exists"), {master_key});
    Ref hex = truthy(exists.get()) ? read_stripped(master_key) : master_key;
    // Both forms meet here as hex text; text that is not valid hex raises ValueError before the
    // encryptor is called.
    encrypt_to_package(g, input_path, output_path, fromhex(hex));
    print(concat("File encrypted and saved to ", output_path.get()));
    return none();
}

Ref decrypt_file(const Call& c) {
    PyObject* g = c.globals;
    Ref input_path = Ref::borrow(c[0]), output_path = Ref::borrow(c[1]);
    Ref keyfile_path = Ref::borrow(c[2]), password = Ref::borrow(c[3]);
    Ref master_key_content = Ref::borrow(c[4]), master_key_file = Ref::borrow(c[5]);

    Ref master_key;
    // Order of preference: the hex text, then the key file, then keyfile and password. None and an
    // empty string both count as not given, and the keyfile is not opened when an earlier source
    // is used.
    if (truthy(master_key_content.get())) {
        master_key = fromhex(master_key_content);
    } else if (truthy(master_key_file.get())) {
        // Decoding happens inside the body, so invalid hex closes the file as well. Such errors
        // keep their own type, since only the decryption step below is turned into SystemExit.
        master_key = with_closing(open_file(master_key_file, "r"), [&](const Ref& f) {
            Ref master_key_hex = call_method(call_method(f.get(), "read").get(), "strip");
            return fromhex(master_key_hex);
        });
    } else {
        master_key = key_from_keyfile(g, keyfile_path, password);
    }

    Ref pkg = call(getattr(global(g, "FileEncryptor").get(), "load_package_from_file"), {input_path});

    Ref plain_bytes;
    try {
        plain_bytes = call(getattr(global(g, "FileEncryptor").get(), "decrypt_package_to_memory"), {pkg, master_key});
    } catch (const PyErrOccurred&) {
        // KeyboardInterrupt and SystemExit do not derive from Exception. They pass on unchanged,
        // with the indicator still set for the rethrow.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        // Takes the error out of the indicator, because print must not be called while an
        // exception is pending.
        Ref err = fetch_error();
        // Inside the handler: a failure here carries the decryption error as its context.
        try {
            print(concat("Error decrypting file: ", err.get()));
        } catch (const PyErrOccurred&) {
            chain_context(std::move(err));
            throw;
        }
        // SystemExit with the value 1 gives the process exit status 1. The decryption error
        // becomes its context, so a caller that catches it can still see the cause.
        PyErr_SetObject(PyExc_SystemExit, integer(1).get());
        chain_context(std::move(err));
        throw PyErrOccurred();
    }

    // Opened only after decryption has succeeded, so a failure before this point leaves an
    // existing output file untouched.
    with_closing(open_file(output_path, "wb"), [&](const Ref& f) { return call_method(f.get(), "write", {plain_bytes}); });

    print(concat("File decrypted and saved to ", output_path.get()));
    // The length of the decrypted bytes held in memory, not of the file on disk.
    Py_ssize_t size = PyObject_Size(plain_bytes.get());
    if (size < 0) throw PyErrOccurred();
    print(Ref::take(PyUnicode_FromFormat("Decrypted size: %zd bytes", size)));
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

// Binds everything the functions look up by name, such as json, Path and KeyManager. As the lookup
// happens at call time, replacing one of these globals later changes what the functions use.
void command_body(PyObject* ns) {
    set(ns, "__doc__", str("\nSealwick Commands - 提供可调用的命令函数\n"));
    bind_import(ns, "os");
    bind_import(ns, "json");
    bind_import(ns, "sys");
    bind_from(ns, "datetime", {"datetime", "timezone"});
    bind_from(ns, "pathlib", {"Path"});
    // Level 1 makes these relative imports, so keymanager and encryption are loaded from this
    // module's own package while its body runs.
    bind_from(ns, "keymanager", {"KeyManager", "KeyInfo"}, 1);
    bind_from(ns, "encryption", {"FileEncryptor"}, 1);

    Ref s = builtin("str"), i = builtin("int"), nothing = none();
    // The third item of a parameter is its default, and an empty one means there is none.
    // Parameter order must match the c[...] indexes in the function.
    def(ns, {"generate_keyfile", nullptr, kGenerateDoc,
             {{"password", s, {}}, {"output", s, {}}, {"iterations", i, integer(200000)}}, nothing},
        generate_keyfile);
    def(ns, {"encrypt_file", nullptr, kEncryptDoc,
             {{"input_path", s, {}}, {"output_path", s, {}}, {"keyfile_path", s, {}}, {"password", s, {}}}, nothing},
        encrypt_file);
    def(ns, {"encrypt_file_with_master_key", nullptr, kEncryptMasterDoc,
             {{"input_path", s, {}}, {"output_path", s, {}}, {"master_key", s, {}}}, nothing},
        encrypt_file_with_master_key);
    // The two master key sources default to None, so a call with four arguments takes the keyfile
    // and password route.
    def(ns, {"decrypt_file", nullptr, kDecryptDoc,
             {{"input_path", s, {}}, {"output_path", s, {}}, {"keyfile_path", s, {}}, {"password", s, {}},
              {"master_key_content", s, none()}, {"master_key_file", s, none()}},
             nothing},
        decrypt_file);
}

}  // namespace sealwick
