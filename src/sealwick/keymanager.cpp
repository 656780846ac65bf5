// Module sealwick.keymanager: the KeyInfo record and PBKDF2-HMAC-SHA256 key derivation.
#include "runtime/function.hpp"
#include "runtime/util.hpp"
#include "sealwick/modules.hpp"

namespace sealwick {
namespace {
using namespace sw;

// Turns a password into a master key with PBKDF2 and records everything except the password that
// is needed to do so again. Generation draws a fresh salt and returns the record together with the
// key; derivation takes the password and the record and repeats the same computation. The record
// travels as JSON text through to_json and from_json. Both directions must agree on password
// encoding, salt decoding and hash, or existing keyfiles would yield different keys.
const char kKeyManagerDoc[] = "\n    用 PBKDF2 从密码生成 master_key。保存 salt, iterations 为 keyinfo。\n    ";

// Shared by both derivations so that one password gives the same bytes each time; "é", for
// instance, becomes the two bytes C3 A9.
Ref encode_utf8(PyObject* text) { return call_method(text, "encode", {str("utf-8")}); }

// KeyInfo.to_json(self): json.dumps(asdict(self)).
Ref to_json(const Call& c) {
    // asdict yields plain salt, iterations, dklen and prf members, the same names that from_json
    // passes back as keyword arguments.
    Ref mapping = call(global(c.globals, "asdict"), {Ref::borrow(c[0])});
    return call(getattr(global(c.globals, "json").get(), "dumps"), {mapping});
}

// KeyInfo.from_json(js): KeyInfo(**json.loads(js)).
Ref from_json(const Call& c) {
    // The text must hold the constructor's arguments. With only a salt and iterations of 1000,
    // dklen becomes 32 and prf its default; an unknown member makes the constructor raise
    // TypeError.
    Ref parsed = call(getattr(global(c.globals, "json").get(), "loads"), {Ref::borrow(c[0])});
    Ref cls = global(c.globals, "KeyInfo");
    Ref kwargs;
    if (PyDict_Check(parsed.get())) {
        kwargs = parsed;
    } else {
        // What `f(**x)` does with something that is not a dict.
        PyObject* keys = PyObject_GetAttrString(parsed.get(), "keys");
        // JSON text such as [1] parses to a list, which has no keys attribute and ends in the
        // TypeError below, naming "list" as the type.
        if (!keys) {
            // Only a missing attribute is turned into the mapping error; any other failure passes
            // through unchanged. The pending error is cleared before more Python calls are made.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrOccurred();
            PyErr_Clear();
            Ref fstr = Ref::take(PyUnicode_FromFormat("%U.%U()", getattr(cls.get(), "__module__").get(),
                                                      getattr(cls.get(), "__qualname__").get()));
            raise_format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", fstr.get(),
                         Py_TYPE(parsed.get())->tp_name);
        }
        // Only the existence of keys mattered, so the new reference from the lookup is released at
        // once.
        Py_DECREF(keys);
        kwargs = Ref::take(PyDict_New());
        require_ok(PyDict_Update(kwargs.get(), parsed.get()));
    }
    // PyObject_Call requires a tuple even when every argument goes by keyword.
    Ref args = Ref::take(PyTuple_New(0));
    return Ref::take(PyObject_Call(cls.get(), args.get(), kwargs.get()));
}

// Arguments are password, iterations and dklen. Returns the record and the key as a pair; the key
// is not part of the record.
Ref generate_keyinfo(const Call& c) {
    PyObject* g = c.globals;
    // A new salt per call means the same password gives a different key each time. Its 16 bytes
    // become 24 base64 characters in the record.
    Ref salt = call(global(g, "get_random_bytes"), {integer(16)});
    // dklen goes in third position, PBKDF2's dkLen. The hash is named explicitly because the
    // library's default is SHA-1.
    Ref key = call(global(g, "PBKDF2"), {encode_utf8(c[0]), salt, Ref::borrow(c[2])},
                   {{"count", Ref::borrow(c[1])}, {"hmac_hash_module", global(g, "SHA256")}});
    // Stores the very count and length just used, so derive_key can repeat them even if the
    // defaults change later.
    Ref info = call(global(g, "KeyInfo"), {},
                    {{"salt", call(global(g, "b64e"), {salt})}, {"iterations", Ref::borrow(c[1])},
                     {"dklen", Ref::borrow(c[2])}});
    return tuple({info, key});
}

// Needs only an object with salt, dklen and iterations attributes. A wrong password is not noticed
// here: it simply gives a different key, which shows up when the GCM tag is checked.
Ref derive_key(const Call& c) {
    PyObject* g = c.globals;
    PyObject* keyinfo = c[1];
    Ref salt = call(global(g, "b64d"), {getattr(keyinfo, "salt")});
    Ref password = encode_utf8(c[0]);
    Ref dklen = getattr(keyinfo, "dklen");
    Ref iterations = getattr(keyinfo, "iterations");
    // SHA256 has to stay the same as in generate_keyinfo; changing one side alone would break
    // every stored keyfile.
    return call(global(g, "PBKDF2"), {password, salt},
                {{"dkLen", dklen}, {"count", iterations}, {"hmac_hash_module", global(g, "SHA256")}});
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

    Ref s = builtin("str"), i = builtin("int"), b = builtin("bytes");

    // KeyInfo: a plain class made into a dataclass, as the decorator does for a class statement.
    Ref modname = global(ns, "__name__");
    // The order of the annotations becomes the order of the constructor's parameters. salt and
    // iterations have no default and must stay ahead of dklen and prf, whose class attributes
    // serve as defaults.
    Ref info_ns = dict({{"__module__", modname},
                        {"__qualname__", str("KeyInfo")},
                        {"__annotations__", dict({{"salt", s}, {"iterations", i}, {"dklen", i}, {"prf", s}})},
                        {"dklen", integer(32)},
                        {"prf", str("PBKDF2-HMAC-SHA256")}});
    set(info_ns.get(), "to_json", new_function(ns, {"to_json", "KeyInfo.to_json", nullptr, {{"self", {}, {}}}, s}, to_json));
    set(info_ns.get(), "from_json",
        new_staticmethod(ns, {"from_json", "KeyInfo.from_json", nullptr, {{"js", s, {}}}}, from_json));
    // The class must exist with its annotations before dataclass can read them and add the
    // constructor.
    Ref info_cls = new_class(ns, "KeyInfo", tuple({}), info_ns);
    set(ns, "KeyInfo", call(global(ns, "dataclass"), {info_cls}));
    // Fetched after the binding because the annotations of KeyManager's methods refer to the
    // finished class.
    Ref KeyInfo = global(ns, "KeyInfo");

    Ref manager_ns = dict({{"__module__", modname}, {"__qualname__", str("KeyManager")}, {"__doc__", str(kKeyManagerDoc)}});
    // Tuple[KeyInfo, bytes], matching the pair that generate_keyinfo returns. Its default dklen of
    // 32 gives a 256-bit AES key; AES accepts only 16, 24 or 32 bytes.
    Ref pair = getitem(global(ns, "Tuple").get(), tuple({KeyInfo, b}));
    set(manager_ns.get(), "generate_keyinfo",
        new_staticmethod(ns, {"generate_keyinfo", "KeyManager.generate_keyinfo", nullptr,
                              {{"password", s, {}}, {"iterations", i, integer(200000)}, {"dklen", i, integer(32)}}, pair},
                         generate_keyinfo));
    set(manager_ns.get(), "derive_key",
        new_staticmethod(ns, {"derive_key", "KeyManager.derive_key", nullptr, {{"password", s, {}}, {"keyinfo", KeyInfo, {}}}, b},
                         derive_key));
    set(ns, "KeyManager", new_class(ns, "KeyManager", tuple({}), manager_ns));
}

}  // namespace sealwick
