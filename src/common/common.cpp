// Logic that several modules of both deliverables share.
#include "common/common.hpp"

namespace sw {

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
    return call(g.attr("KeyManager", "derive_key"), {password, keyinfo});
}

}  // namespace sw
