// Module sealwick.encryption: FileEncryptor and the AES-GCM encrypted package (JSON with base64 members).
#include "common/atomic.hpp"
#include "common/common.hpp"
#include "sealwick/modules.hpp"

namespace sealwick {
namespace {
using namespace sw;

const char kFileEncryptorDoc[] =
    "\n    使用 master_key 对文件进行 AES-GCM 加密/解密。\n    输出文件格式（JSON包装，方便传输）:\n    {\n"
    "      \"version\": 1,\n      \"cipher\": \"AES-GCM\",\n      \"nonce\": base64,\n      \"tag\": base64,\n"
    "      \"ciphertext\": base64\n    }\n    ";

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

Ref aes_gcm(const Scope& g, const Ref& key, const Ref& nonce) {
    Ref AES = g("AES");
    Ref mode = getattr(AES.get(), "MODE_GCM");
    if (!nonce) return call(getattr(AES.get(), "new"), {key, mode});
    return call(getattr(AES.get(), "new"), {key, mode}, {{"nonce", nonce}});
}

Ref encrypt_file_to_package(const Scope& g, const Ref& input_path, const Ref& output_path, const Ref& master_key) {
    Ref data;
    if (require_ok(PyObject_IsInstance(input_path.get(), g.attr("io", "BytesIO").get()))) {
        data = call_method(input_path.get(), "read");
    } else {
        data = with_open(g, input_path, "rb", nullptr, [](const Ref& f) { return call_method(f.get(), "read"); });
    }
    Ref cipher = aes_gcm(g, master_key, {});
    Ref sealed = call_method(cipher.get(), "encrypt_and_digest", {data});
    data.reset();
    Ref ciphertext, tag;
    unpack2(sealed, ciphertext, tag);
    sealed.reset();

    Ref nonce_text = call(g("b64e"), {getattr(cipher.get(), "nonce")});
    Ref tag_text = call(g("b64e"), {tag});
    Ref ct_text = call(g("b64e"), {ciphertext});
    ciphertext.reset();
    Ref package = dict({{"version", integer(1)}, {"cipher", str("AES-GCM")}, {"nonce", nonce_text},
                        {"tag", tag_text}, {"ciphertext", ct_text}});
    ct_text.reset();

    if (truthy(output_path.get())) {
        // Written whole or not at all: an in-place encryption keeps its input until the package is complete.
        write_atomically(g, output_path, "w", "utf-8", OutputKind::ordinary,
                         [&](const Ref& f) { return call(g.attr("json", "dump"), {package, f}); });
    }
    return package;
}

Ref decrypt_package_to_memory(const Scope& g, const Ref& package, const Ref& master_key) {
    Ref nonce = call(g("b64d"), {getitem(package.get(), "nonce")});
    Ref tag = call(g("b64d"), {getitem(package.get(), "tag")});
    Ref ciphertext = call(g("b64d"), {getitem(package.get(), "ciphertext")});
    Ref cipher = aes_gcm(g, master_key, nonce);
    return call_method(cipher.get(), "decrypt_and_verify", {ciphertext, tag});
}

Ref load_package_from_file(const Scope& g, const Ref& path) {
    return with_open(g, path, "r", "utf-8", [&](const Ref& f) { return call(g.attr("json", "load"), {f}); });
}

Ref decrypt_file_with_keyfile(const Scope& g, const Ref& encrypted_path, const Ref& keyfile_content,
                              const Ref& password, const Ref& return_bytes_io, const Ref& master_key_content,
                              const Ref& master_key_file) {
    Ref master_key = choose_master_key(
        g, master_key_content, master_key_file, [&] { return call(g.attr("json", "loads"), {keyfile_content}); },
        password);
    Ref pkg = call(g.attr("FileEncryptor", "load_package_from_file"), {encrypted_path});
    Ref plain = call(g.attr("FileEncryptor", "decrypt_package_to_memory"), {pkg, master_key});
    pkg.reset();
    if (truthy(return_bytes_io.get())) return call(g.attr("io", "BytesIO"), {plain});
    return plain;
}

}  // namespace

void encryption_body(PyObject* ns) {
    bind_import(ns, "json");
    bind_from(ns, "typing", {"Dict", "Any", "Optional"});
    bind_import(ns, "io");
    bind_from(ns, "Crypto.Cipher", {"AES"});
    bind_from(ns, "utilities", {"b64e", "b64d"}, 1);
    bind_from(ns, "keymanager", {"KeyInfo", "KeyManager"}, 1);

    Ref str_t = global(ns, "str"), bytes_t = global(ns, "bytes"), bool_t = global(ns, "bool");
    Ref stream_or_path = Ref::take(PyNumber_Or(str_t.get(), getattr(global(ns, "io").get(), "BytesIO").get()));
    Ref package_t = getitem(global(ns, "Dict").get(), tuple({str_t, global(ns, "Any")}));
    Ref opt_str = getitem(global(ns, "Optional").get(), str_t);

    ClassDef cls(ns, "FileEncryptor");
    cls.doc(kFileEncryptorDoc)
        .def_static("encrypt_file_to_package", encrypt_file_to_package, arg("input_path", stream_or_path),
                    arg("output_path", str_t), arg("master_key", bytes_t))
        .def_static("decrypt_package_to_memory", decrypt_package_to_memory, arg("package", package_t),
                    arg("master_key", bytes_t), returns(bytes_t))
        .def_static("load_package_from_file", load_package_from_file, arg("path", str_t), returns(package_t))
        .def_static("decrypt_file_with_keyfile", decrypt_file_with_keyfile, doc(kDecryptWithKeyfileDoc),
                    arg("encrypted_path", str_t), arg("keyfile_content", opt_str) = none(),
                    arg("password", opt_str) = none(), arg("return_bytes_io", bool_t) = boolean(false),
                    arg("master_key_content", opt_str) = none(), arg("master_key_file", opt_str) = none(),
                    returns(bytes_t));
    set(ns, "FileEncryptor", cls.make());
}

}  // namespace sealwick
