// Logic that several modules of both deliverables share.
#include "common/common.hpp"

#include <cstdint>
#include <cstring>

namespace sw {

namespace {
struct PlainJsonTable {
    bool ok[256];
    PlainJsonTable() {
        for (int c = 0; c < 256; ++c) ok[c] = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    }
};
const PlainJsonTable& plain_json_table() {
    static const PlainJsonTable t;
    return t;
}
}  // namespace

bool is_plain_json_char(unsigned char c) { return plain_json_table().ok[c]; }

bool all_plain_json(const char* s, size_t n) {
    // Eight characters at a time: a word holds a character outside the plain set exactly when
    // one of these tests, each exact about whether some byte of the word matches, flags it.
    const uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto zero_byte = [&](uint64_t x) { return (x - ones) & ~x & highs; };
    uint64_t bad = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {  // no early exit: a branch-free pass is faster on the common case
        uint64_t x;
        std::memcpy(&x, s + i, 8);
        bad |= ((x - ones * 0x20) & ~x & highs)      // below 0x20
               | (((x + ones * 0x01) | x) & highs)   // 0x7f and above
               | zero_byte(x ^ (ones * '"')) | zero_byte(x ^ (ones * '\\'));
    }
    const bool* ok = plain_json_table().ok;
    bool good = bad == 0;
    for (; i < n; ++i) good &= ok[static_cast<unsigned char>(s[i])];
    return good;
}

void print(const Scope& g, const Ref& text) { call(g("print"), {text}); }
void print(const Scope& g, const char* text) { print(g, str(text)); }

Ref concat(const char* prefix, PyObject* value) {
    Ref text = Ref::take(PyObject_Str(value));
    return Ref::take(PyUnicode_Concat(str(prefix).get(), text.get()));
}

void exit_with(int status) {
    PyErr_SetObject(PyExc_SystemExit, integer(status).get());
    throw PyErrOccurred();
}

bool is_main(PyObject* ns) {
    Ref name = global(ns, "__name__");
    return require_ok(PyObject_RichCompareBool(name.get(), str("__main__").get(), Py_EQ)) != 0;
}

Ref b64encode_text(const Scope& g, const Ref& data) {
    Ref encoded = call(g.attr("base64", "b64encode"), {data});
    return call_method(encoded.get(), "decode", {str("utf-8")});
}

Ref b64decode_text(const Scope& g, const Ref& text) {
    Ref raw = call_method(text.get(), "encode", {str("utf-8")});
    return call(g.attr("base64", "b64decode"), {raw});
}

Ref fromhex(const Scope& g, const Ref& text) { return call(g.attr("bytes", "fromhex"), {text}); }

Ref read_master_key_file(const Scope& g, const Ref& path) {
    return with_open(g, path, "r", nullptr, [&](const Ref& f) {
        Ref hex = call_method(call_method(f.get(), "read").get(), "strip");
        return fromhex(g, hex);
    });
}

Ref keyfile_map(const Scope& g, const Ref& keyinfo_text) {
    Ref now = call(g.attr("datetime", "now"), {g.attr("timezone", "utc")});
    return dict({{"keyinfo", keyinfo_text}, {"created_at", call_method(now.get(), "isoformat")}});
}

Ref key_from_keyfile_data(const Scope& g, const Ref& keyfile_data, const Ref& password) {
    Ref keyinfo = call(g.attr("KeyInfo", "from_json"), {getitem(keyfile_data.get(), "keyinfo")});
    // The key goes straight to AES, which takes 16, 24 or 32 bytes: any other length ends in
    // the cipher's ValueError, raised here before a derivation that may take long for nothing
    // (a length of millions of bytes costs PBKDF2 minutes). A length that is no integer is
    // left to derive_key's TypeError.
    Ref dklen = getattr(keyinfo.get(), "dklen");
    if (PyIndex_Check(dklen.get())) {
        Ref length = Ref::take(PyNumber_Index(dklen.get()));
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(length.get(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw PyErrOccurred();
        if (overflow || (n != 16 && n != 24 && n != 32))
            raise_format(PyExc_ValueError, "Incorrect AES key length (%S bytes)", length.get());
    }
    return call(g.attr("KeyManager", "derive_key"), {password, keyinfo});
}

}  // namespace sw
