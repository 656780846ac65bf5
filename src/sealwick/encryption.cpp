// Module sealwick.encryption: FileEncryptor and the AES-GCM encrypted package (JSON with base64 members).
#include "runtime/function.hpp"
#include "runtime/util.hpp"
#include "sealwick/modules.hpp"

namespace sealwick {
namespace {
using namespace sw;

// Encrypts files into a JSON-ready dict and turns such a dict back into plaintext, with AES-GCM
// guarding both secrecy and integrity. Encryption reads the input, lets the cipher pick a nonce,
// and stores nonce, tag and ciphertext as base64 text, which decryption needs together with the
// same key. The keyfile entry point first settles on a master key, then chains the loader and the
// decryptor through the class bound in the module namespace. The functions share no state beyond
// that namespace, which encryption_body must fill before any of them runs.
const char kFileEncryptorDoc[] =
    "\n    使用 master_key 对文件进行 AES-GCM 加密/解密。\n    输出文件格式（JSON包装，方便传输）:\n    {\n"
    "      \"version\": 1,\n      \"cipher\": \"AES-GCM\",\n      \"nonce\": base64,\n      \"tag\": base64,\n"
    "      \"ciphertext\": base64\n    }\n    ";

// Python-visible docstring, so its order of key sources has to match the if/else chain in
// decrypt_file_with_keyfile.
const char kDecryptWithKeyfileDoc[] =
    "\n"
    "        Convenience method: decrypt an encrypted package file directly from key material.\n"
    "\n"
    "        The master key is taken from the first of these that is given:\n"
    "          master_key_content: the master key as hexadecimal text;\n"
    "          master_key_file: path of a text file holding that hexadecimal text;\n"
    "          keyfile_content and password: the keyfile JSON text, whose \"keyinfo\" member\n"
    "            and the password derive the master key with PBKDF2.\n"
    "\n"
    "        encrypted_path: path of the encrypted package (JSON) to decrypt.\n"
    "        return_bytes_io: if true, return an io.BytesIO at position 0 instead of bytes.\n"
    "\n"
    "        Returns the plaintext as bytes (or io.BytesIO). Every failure (bad key material,\n"
    "        unreadable package, failed authentication) is raised as an exception.\n"
    "        ";

// `with open(path, mode[, encoding]) as f: return body(f)`.
template <class F>
Ref with_open(const Ref& path, const char* mode, const char* encoding, F&& body) {
    // The encoding is passed only for text files that need a fixed one; binary mode must get none,
    // because Python's open rejects an encoding there.
    Ref f = encoding ? call(builtin("open"), {path, str(mode)}, {{"encoding", str(encoding)}})
                     : call(builtin("open"), {path, str(mode)});
    // The body's result is handed back, so callers must finish all reading or writing inside the
    // body.
    return with_closing(f, body);
}

// Builds a one-use cipher object: PyCryptodome GCM objects cannot be reused for a second message.
Ref aes_gcm(PyObject* g, const Ref& key, const Ref& nonce) {
    Ref AES = global(g, "AES");
    Ref mode = getattr(AES.get(), "MODE_GCM");
    // A null nonce means encryption: the library then generates a random one, which the caller
    // must read back from the cipher. The test is for a missing object, so an empty bytes nonce
    // from a package is still passed on to the library.
    if (!nonce) return call(getattr(AES.get(), "new"), {key, mode});
    return call(getattr(AES.get(), "new"), {key, mode}, {{"nonce", nonce}});
}

// The indexes follow the parameter list registered in encryption_body: 0 is input_path, 1 is
// output_path, 2 is master_key. Reordering that list without changing these indexes would swap the
// arguments.
Ref encrypt_file_to_package(const Call& c) {
    PyObject* g = c.globals;
    Ref input = Ref::borrow(c[0]);
    Ref data;
    Ref bytes_io = getattr(global(g, "io").get(), "BytesIO");
    // A BytesIO, or an instance of a subclass, is read directly; anything else is treated as a
    // path and given to open.
    if (require_ok(PyObject_IsInstance(input.get(), bytes_io.get()))) {
        // Reading starts at the stream's current position and leaves it at the end, so a caller
        // who has just written to the stream must rewind it first.
        data = call_method(input.get(), "read");
    } else {
        data = with_open(input, "rb", nullptr, [](const Ref& f) { return call_method(f.get(), "read"); });
    }
    Ref cipher = aes_gcm(g, Ref::borrow(c[2]), {});
    Ref sealed = call_method(cipher.get(), "encrypt_and_digest", {data});
    // Large buffers are dropped as soon as the next form exists, which lowers peak memory. Base64
    // adds a third: 3,000,000 plaintext bytes give 3,000,000 ciphertext bytes and 4,000,000
    // characters of text.
    data.reset();
    Ref ciphertext, tag;
    unpack2(sealed, ciphertext, tag);
    sealed.reset();

    Ref b64e = global(g, "b64e");
    // The nonce was chosen inside the cipher, so it has to be saved here; without it the
    // ciphertext could not be decrypted.
    Ref nonce_text = call(b64e, {getattr(cipher.get(), "nonce")});
    Ref tag_text = call(global(g, "b64e"), {tag});
    Ref ct_text = call(global(g, "b64e"), {ciphertext});
    ciphertext.reset();
    Ref package = dict({{"version", integer(1)}, {"cipher", str("AES-GCM")}, {"nonce", nonce_text},
                        {"tag", tag_text}, {"ciphertext", ct_text}});
    ct_text.reset();

    Ref output = Ref::borrow(c[1]);
    // None or an empty path skips the file, and the package is returned either way. An existing
    // file at the path is overwritten.
    if (truthy(output.get())) {
        with_open(output, "w", "utf-8", [&](const Ref& f) {
            return call(getattr(global(g, "json").get(), "dump"), {package, f});
        });
    }
    return package;
}

// Reverses the base64 step for the three members and rebuilds the cipher with the stored nonce.
// Takes the package as a dict, not as JSON text, and the key as bytes.
Ref decrypt_package_to_memory(const Call& c) {
    PyObject* g = c.globals;
    PyObject* package = c[0];
    Ref nonce = call(global(g, "b64d"), {getitem(package, "nonce")});
    Ref tag = call(global(g, "b64d"), {getitem(package, "tag")});
    Ref ciphertext = call(global(g, "b64d"), {getitem(package, "ciphertext")});
    Ref cipher = aes_gcm(g, Ref::borrow(c[1]), nonce);
    // Checks the tag along with decrypting: a wrong key or changed ciphertext raises ValueError,
    // and no plaintext reaches the caller.
    return call_method(cipher.get(), "decrypt_and_verify", {ciphertext, tag});
}

Ref load_package_from_file(const Call& c) {
    PyObject* g = c.globals;
    return with_open(Ref::borrow(c[0]), "r", "utf-8", [&](const Ref& f) {
        return call(getattr(global(g, "json").get(), "load"), {f});
    });
}


// Arguments 4 and 5 are the direct master key sources and 3 is return_bytes_io, in the order
// registered below.
Ref decrypt_file_with_keyfile(const Call& c) {
    PyObject* g = c.globals;
    Ref encrypted_path = Ref::borrow(c[0]), keyfile_content = Ref::borrow(c[1]), password = Ref::borrow(c[2]);
    Ref master_key_content = Ref::borrow(c[4]), master_key_file = Ref::borrow(c[5]);

    Ref master_key;
    // Truthiness decides, so an empty string counts as not given. With content "" and a file path
    // set, the file is used; with both set, the content wins and the file is never opened.
    if (truthy(master_key_content.get())) {
        master_key = fromhex(master_key_content);
    } else if (truthy(master_key_file.get())) {
        master_key = with_open(master_key_file, "r", nullptr, [](const Ref& f) {
            // Stripping lets the key file end in a newline, as text editors usually leave it.
            return fromhex(call_method(call_method(f.get(), "read").get(), "strip"));
        });
    } else {
        Ref keyfile_data = call(getattr(global(g, "json").get(), "loads"), {keyfile_content});
        // from_json parses text, so the "keyinfo" member must itself be a JSON string nested in
        // the keyfile JSON, not an object.
        Ref keyinfo = call(getattr(global(g, "KeyInfo").get(), "from_json"), {getitem(keyfile_data.get(), "keyinfo")});
        master_key = call(getattr(global(g, "KeyManager").get(), "derive_key"), {password, keyinfo});
    }

    // Looked up by name at call time, so a FileEncryptor replaced in the module namespace takes
    // effect here too.
    Ref pkg = call(getattr(global(g, "FileEncryptor").get(), "load_package_from_file"), {encrypted_path});
    Ref plain = call(getattr(global(g, "FileEncryptor").get(), "decrypt_package_to_memory"), {pkg, master_key});
    // Lets go of the base64 package before the result is wrapped, since only the plaintext is
    // still needed.
    pkg.reset();
    if (truthy(c[3])) return call(getattr(global(g, "io").get(), "BytesIO"), {plain});
    return plain;
}

}  // namespace

// Runs as the module's top level. Imports come first because the annotations built below already
// use io, Dict, Any and Optional.
void encryption_body(PyObject* ns) {
    bind_import(ns, "json");
    bind_from(ns, "typing", {"Dict", "Any", "Optional"});
    bind_import(ns, "io");
    bind_from(ns, "Crypto.Cipher", {"AES"});
    // The trailing 1 is the import level, making this a relative import from the same package.
    bind_from(ns, "utilities", {"b64e", "b64d"}, 1);
    bind_from(ns, "keymanager", {"KeyInfo", "KeyManager"}, 1);

    Ref s = builtin("str"), b = builtin("bytes"), boolean_t = builtin("bool");
    // Evaluates str | io.BytesIO, the two input kinds that encrypt_file_to_package tells apart.
    Ref stream_or_path = Ref::take(PyNumber_Or(s.get(), getattr(global(ns, "io").get(), "BytesIO").get()));
    // Dict[str, Any]: a subscript with two arguments is a single tuple key in Python.
    Ref package_t = getitem(global(ns, "Dict").get(), tuple({s, global(ns, "Any")}));
    Ref opt_str = getitem(global(ns, "Optional").get(), s);

    // Holds what a class statement's body would leave behind. The methods must be added before
    // new_class is called at the end.
    Ref cls_ns = dict({{"__module__", global(ns, "__name__")},
                       {"__qualname__", str("FileEncryptor")},
                       {"__doc__", str(kFileEncryptorDoc)}});
    set(cls_ns.get(), "encrypt_file_to_package",
        new_staticmethod(ns, {"encrypt_file_to_package", "FileEncryptor.encrypt_file_to_package", nullptr,
                              {{"input_path", stream_or_path, {}}, {"output_path", s, {}}, {"master_key", b, {}}}},
                         encrypt_file_to_package));
    set(cls_ns.get(), "decrypt_package_to_memory",
        new_staticmethod(ns, {"decrypt_package_to_memory", "FileEncryptor.decrypt_package_to_memory", nullptr,
                              {{"package", package_t, {}}, {"master_key", b, {}}}, b},
                         decrypt_package_to_memory));
    set(cls_ns.get(), "load_package_from_file",
        new_staticmethod(ns, {"load_package_from_file", "FileEncryptor.load_package_from_file", nullptr,
                              {{"path", s, {}}}, package_t},
                         load_package_from_file));
    set(cls_ns.get(), "decrypt_file_with_keyfile",
        new_staticmethod(ns, {"decrypt_file_with_keyfile", "FileEncryptor.decrypt_file_with_keyfile", kDecryptWithKeyfileDoc,
                              {{"encrypted_path", s, {}},
                               {"keyfile_content", opt_str, none()},
                               {"password", opt_str, none()},
                               {"return_bytes_io", boolean_t, boolean(false)},
                               {"master_key_content", opt_str, none()},
                               {"master_key_file", opt_str, none()}},
                              b},
                         decrypt_file_with_keyfile));
    set(ns, "FileEncryptor", new_class(ns, "FileEncryptor", tuple({}), cls_ns));
}

}  // namespace sealwick
