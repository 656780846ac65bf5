// Module sealwick.utilities: the one base64 convention and UTC time as ISO 8601 text.
#include "runtime/function.hpp"
#include "runtime/util.hpp"
#include "sealwick/modules.hpp"

namespace sealwick {
namespace {
using namespace sw;

// Gives the other modules one way to move bytes through JSON text and timestamps through strings.
// Encoding goes from bytes to base64 to str, because json cannot write bytes, and b64d reverses
// it: the bytes 01 02 become "AQI=" and back.
Ref b64e(const Call& c) {
    Ref encoded = call(getattr(global(c.globals, "base64").get(), "b64encode"), {Ref::borrow(c[0])});
    return call_method(encoded.get(), "decode", {str("utf-8")});
}

// Incorrect padding raises binascii.Error.
Ref b64d(const Call& c) {
    Ref raw = call_method(c[0], "encode", {str("utf-8")});
    return call(getattr(global(c.globals, "base64").get(), "b64decode"), {raw});
}

// The time carries its zone, so the text ends in "+00:00".
Ref utc_now_iso(const Call& c) {
    Ref utc = getattr(global(c.globals, "timezone").get(), "utc");
    Ref now = call(getattr(global(c.globals, "datetime").get(), "now"), {utc});
    return call_method(now.get(), "isoformat");
}

// An offset in the text is kept; without one the result is naive and cannot be ordered against an
// aware time.
Ref parse_iso(const Call& c) {
    return call(getattr(global(c.globals, "datetime").get(), "fromisoformat"), {Ref::borrow(c[0])});
}

}  // namespace

void utilities_body(PyObject* ns) {
    bind_import(ns, "base64");
    // Binds the datetime class, not the module, which is why now and fromisoformat are called on
    // it directly.
    bind_from(ns, "datetime", {"datetime", "timezone"});
    Ref s = builtin("str"), b = Ref::borrow((PyObject*)&PyBytes_Type);
    def(ns, {"b64e", nullptr, nullptr, {{"b", b, {}}}, s}, b64e);
    def(ns, {"b64d", nullptr, nullptr, {{"s", s, {}}}, b}, b64d);
    def(ns, {"utc_now_iso", nullptr, nullptr, {}, s}, utc_now_iso);
    def(ns, {"parse_iso", nullptr, nullptr, {{"s", s, {}}}, global(ns, "datetime")}, parse_iso);
}

}  // namespace sealwick
