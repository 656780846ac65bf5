// Logic that several modules of both deliverables share. Every name is looked up in the
// calling module's namespace (`g`) at each call, as the modules' own code does.
#pragma once
#include <Python.h>

#include "runtime/function.hpp"
#include "runtime/util.hpp"

namespace sw {

// JSON string characters that stand for themselves: printable ASCII but '"' and '\'.
bool is_plain_json_char(unsigned char c);
// Whether every character is one (so that the text is exactly its JSON string's value).
bool all_plain_json(const char* s, size_t n);

// print(text), with `print` looked up in the module.
void print(const Scope& g, const Ref& text);
void print(const Scope& g, const char* text);
// prefix + str(value).
Ref concat(const char* prefix, PyObject* value);

// raise SystemExit(status).
[[noreturn]] void exit_with(int status);
// __name__ == "__main__" for the module namespace ns.
bool is_main(PyObject* ns);

// `with open(path, mode[, encoding=...]) as f: return body(f)`, open looked up in the module.
template <class F>
Ref with_open(const Scope& g, const Ref& path, const char* mode, const char* encoding, F&& body) {
    Ref f = encoding ? call(g("open"), {path, str(mode)}, {{"encoding", str(encoding)}})
                     : call(g("open"), {path, str(mode)});
    return with_closing(f, body);
}

// base64.b64encode(data).decode("utf-8") and base64.b64decode(text.encode("utf-8")).
Ref b64encode_text(const Scope& g, const Ref& data);
Ref b64decode_text(const Scope& g, const Ref& text);

// bytes.fromhex(text).
Ref fromhex(const Scope& g, const Ref& text);
// The master key of a master-key text file: its whole text, stripped, decoded from hex.
Ref read_master_key_file(const Scope& g, const Ref& path);

// The keyfile map: {"keyinfo": <KeyInfo JSON text>, "created_at": <UTC now, ISO 8601>}.
Ref keyfile_map(const Scope& g, const Ref& keyinfo_text);
// KeyManager.derive_key(password, KeyInfo.from_json(keyfile_data["keyinfo"])).
Ref key_from_keyfile_data(const Scope& g, const Ref& keyfile_data, const Ref& password);

// The master key from the first source given: master key hex text, else a master-key
// text file, else the keyfile (as `keyfile_data()` gives its parsed map) and password.
// "Given" is a truth test. Callers differ only in where the keyfile comes from.
template <class KeyfileData>
Ref choose_master_key(const Scope& g, const Ref& master_key_content, const Ref& master_key_file,
                      KeyfileData&& keyfile_data, const Ref& password) {
    if (truthy(master_key_content.get())) return fromhex(g, master_key_content);
    if (truthy(master_key_file.get())) return read_master_key_file(g, master_key_file);
    return key_from_keyfile_data(g, keyfile_data(), password);
}

}  // namespace sw
