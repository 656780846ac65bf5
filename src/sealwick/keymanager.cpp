// Module sealwick.keymanager: the KeyInfo record and PBKDF2-HMAC-SHA256 key derivation.
#include "common/common.hpp"
#include "sealwick/modules.hpp"

namespace sealwick {
namespace {
using namespace sw;

// Derives a master key from a password with PBKDF2 and keeps what is needed to derive it again in
// a KeyInfo record. Generating picks a random salt, derives the key and returns the record beside
// it; deriving later takes the password and that record and repeats the computation. Both paths
// check the iteration count and key length before PBKDF2 starts. The record travels as JSON text,
// and the key is not part of it.
const char kKeyManagerDoc[] = "\n    用 PBKDF2 从密码生成 master_key。保存 salt, iterations 为 keyinfo。\n    ";

const unsigned long long kMaxDerivedKeyLength = 0xffffffffULL * 32;

Ref encode_utf8(const Ref& text) { return call_method(text.get(), "encode", {str("utf-8")}); }

// KeyInfo.to_json(self): json.dumps(asdict(self)).
Ref to_json(const Scope& g, const Ref& self) {
    Ref mapping = call(g("asdict"), {self});
    return call(g.attr("json", "dumps"), {mapping});
}

// KeyInfo.from_json(js): KeyInfo(**json.loads(js)).
Ref from_json(const Scope& g, const Ref& js) {
    Ref parsed = call(g.attr("json", "loads"), {js});
    Ref cls = g("KeyInfo");
    Ref kwargs;
    if (PyDict_Check(parsed.get())) {
        kwargs = parsed;
    } else {
        // What `f(**x)` does with something that is not a dict.
        PyObject* keys = PyObject_GetAttrString(parsed.get(), "keys");
        if (!keys) {
            // Only a missing keys attribute becomes the TypeError below; an error of another kind
            // goes on unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrOccurred();
            PyErr_Clear();
            Ref fstr = Ref::take(PyUnicode_FromFormat("%U.%U()", getattr(cls.get(), "__module__").get(),
                                                      getattr(cls.get(), "__qualname__").get()));
            raise_format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", fstr.get(),
                         Py_TYPE(parsed.get())->tp_name);
        }
        Py_DECREF(keys);
        // PyObject_Call takes keyword arguments only as a real dict, so another mapping is copied
        // into one.
        kwargs = Ref::take(PyDict_New());
        require_ok(PyDict_Update(kwargs.get(), parsed.get()));
    }
    Ref args = Ref::take(PyTuple_New(0));
    // Missing dklen and prf take the class defaults, so text with just a salt and iterations
    // 200000 gives dklen 32; a missing salt or an unknown key makes the constructor raise
    // TypeError.
    return Ref::take(PyObject_Call(cls.get(), args.get(), kwargs.get()));
}

// PBKDF2 takes any integer count and length, but a float, a string or an infinite length
// (JSON's Infinity) would fail only after deriving, or never end: refused first. A length
// beyond the key-derivation function's own maximum, (2^32 - 1) blocks of 32 bytes, too.
void check_derivation_parameters(const Ref& iterations, const Ref& dklen) {
    for (auto [name, value] : {std::pair<const char*, PyObject*>{"iterations", iterations.get()},
                               {"dklen", dklen.get()}}) {
        // Whole-number floats are refused too: 200000.0 has no __index__, while True passes
        // because bool is an int.
        if (!PyIndex_Check(value))
            raise_format(PyExc_TypeError, "%s must be an integer, not %.200s", name, Py_TYPE(value)->tp_name);
    }
    Ref length = Ref::take(PyNumber_Index(dklen.get()));
    Ref limit = Ref::take(PyLong_FromUnsignedLongLong(kMaxDerivedKeyLength));
    // Compared as Python integers, so a huge length cannot overflow a C type first; 137438953440
    // passes and 137438953441 is refused.
    if (require_ok(PyObject_RichCompareBool(length.get(), limit.get(), Py_GT)))
        raise_format(PyExc_ValueError, "dklen must be at most %llu bytes, not %S", kMaxDerivedKeyLength, length.get());
}

// The salt is drawn anew on each call, so repeating a password gives another key; getting the same
// key back takes the returned record.
Ref generate_keyinfo(const Scope& g, const Ref& password, const Ref& iterations, const Ref& dklen) {
    Ref salt = call(g("get_random_bytes"), {integer(16)});
    Ref secret = encode_utf8(password);
    check_derivation_parameters(iterations, dklen);
    // The hash module is named because PBKDF2 in this library otherwise uses HMAC-SHA1, which
    // would not match the prf text in KeyInfo.
    Ref key = call(g("PBKDF2"), {secret, salt, dklen}, {{"count", iterations}, {"hmac_hash_module", g("SHA256")}});
    Ref info = call(g("KeyInfo"), {}, {{"salt", call(g("b64e"), {salt})}, {"iterations", iterations}, {"dklen", dklen}});
    return tuple({info, key});
}

Ref derive_key(const Scope& g, const Ref& password, const Ref& keyinfo) {
    Ref salt = call(g("b64d"), {getattr(keyinfo.get(), "salt")});
    Ref secret = encode_utf8(password);
    Ref dklen = getattr(keyinfo.get(), "dklen");
    Ref iterations = getattr(keyinfo.get(), "iterations");
    // A dataclass does not enforce its annotations, so a record read from JSON can hold iterations
    // as text or a float; it is stopped here.
    check_derivation_parameters(iterations, dklen);
    return call(g("PBKDF2"), {secret, salt},
                {{"dkLen", dklen}, {"count", iterations}, {"hmac_hash_module", g("SHA256")}});
}

}  // namespace

void keymanager_body(PyObject* ns) {
    bind_import(ns, "json");
    bind_from(ns, "dataclasses", {"dataclass", "asdict"});
    bind_from(ns, "typing", {"Tuple"});
    bind_from(ns, "Crypto.Protocol.KDF", {"PBKDF2"});
    bind_from(ns, "Crypto.Random", {"get_random_bytes"});
    bind_from(ns, "Crypto.Hash", {"SHA256"});
    bind_from(ns, "utilities", {"b64e", "b64d"}, 1);

    Ref str_t = global(ns, "str"), int_t = global(ns, "int"), bytes_t = global(ns, "bytes");

    // KeyInfo: a plain class made into a dataclass, as the decorator does for a class statement.
    ClassDef info(ns, "KeyInfo");
    // dataclass builds its fields from the annotations in this order, and the fields without a
    // default, salt and iterations, must come before those with one.
    info.set("__annotations__", dict({{"salt", str_t}, {"iterations", int_t}, {"dklen", int_t}, {"prf", str_t}}))
        .set("dklen", integer(32))
        .set("prf", str("PBKDF2-HMAC-SHA256"))
        .def("to_json", to_json, arg("self"), returns(str_t))
        .def_static("from_json", from_json, arg("js", str_t));
    set(ns, "KeyInfo", call(global(ns, "dataclass"), {info.make()}));
    Ref KeyInfo = global(ns, "KeyInfo");

    ClassDef manager(ns, "KeyManager");
    Ref pair = getitem(global(ns, "Tuple").get(), tuple({KeyInfo, bytes_t}));
    manager.doc(kKeyManagerDoc)
        .def_static("generate_keyinfo", generate_keyinfo, arg("password", str_t),
                    arg("iterations", int_t) = integer(200000), arg("dklen", int_t) = integer(32), returns(pair))
        .def_static("derive_key", derive_key, arg("password", str_t), arg("keyinfo", KeyInfo), returns(bytes_t));
    set(ns, "KeyManager", manager.make());
}

}  // namespace sealwick
