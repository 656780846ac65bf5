// Module sealwick.utilities: the one base64 convention and UTC time as ISO 8601 text.
#include "common/common.hpp"
#include "sealwick/modules.hpp"

namespace sealwick {
namespace {
using namespace sw;

// Gives the package its base64 text conversion and its UTC timestamps as four module functions,
// each a thin call into Python's datetime or the shared base64 helpers.
Ref b64e(const Scope& g, const Ref& b) { return b64encode_text(g, b); }

Ref b64d(const Scope& g, const Ref& s) { return b64decode_text(g, s); }

Ref utc_now_iso(const Scope& g) {
    // Passing timezone.utc makes the datetime aware, so the text ends in +00:00; without it now()
    // would give local time with no offset.
    Ref now = call(g.attr("datetime", "now"), {g.attr("timezone", "utc")});
    return call_method(now.get(), "isoformat");
}

Ref parse_iso(const Scope& g, const Ref& s) { return call(g.attr("datetime", "fromisoformat"), {s}); }

}  // namespace

void utilities_body(PyObject* ns) {
    bind_import(ns, "base64");
    bind_from(ns, "datetime", {"datetime", "timezone"});
    Ref str_t = global(ns, "str"), bytes_t = global(ns, "bytes");
    def(ns, "b64e", b64e, arg("b", bytes_t), returns(str_t));
    def(ns, "b64d", b64d, arg("s", str_t), returns(bytes_t));
    def(ns, "utc_now_iso", utc_now_iso, returns(str_t));
    // The return annotation is the datetime class bound above, so the import must come first.
    def(ns, "parse_iso", parse_iso, arg("s", str_t), returns(global(ns, "datetime")));
}

}  // namespace sealwick
