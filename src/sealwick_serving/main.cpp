// Module sealwick_serving.main: the key management web service (FastAPI app, models, endpoints).
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/awaitable.hpp"
#include "common/common.hpp"
#include "common/fdio.hpp"
#include "sealwick_serving/modules.hpp"

namespace sealwick_serving {
namespace {
using namespace sw;

// Builds a FastAPI app through the Python C API that generates keyfiles and encrypts or decrypts
// uploaded files. main_body fills the module namespace with imports, models, routes and the
// fallback master key, and the handlers look those names up again when they run. Each handler
// packs the namespace and its arguments into a list, which its start and finish steps share; the
// upload's read is awaited between the two. Python errors travel as a C++ PyErrOccurred with the
// Python exception pending, and the guards around the key and file handlers turn them into HTTP
// 500 answers.
const char kDescription[] = "A service for managing the encryption of model files with Sealwick.";

const char kStartupError[] =
    u8"FATAL: \u73af\u5883\u53d8\u91cf SEALLWICK_MASTER_KEY \u672a\u8bbe\u7f6e\u6216\u683c\u5f0f\u9519\u8bef\uff01\n"
    u8"       \u5fc5\u987b\u662f 64 \u4f4d\u5341\u516d\u8fdb\u5236\u5b57\u7b26\u4e32\uff0832 \u5b57\u8282\uff09\u3002\n"
    u8"       \u793a\u4f8b\uff1ac7e1a94f02b6d358e9a0f7c21d4b86e3f05a9c7b1e2d48f6a3c9b0e5d7f1a284";

const char kGenerateDoc[] =
    "\n    Step 1: Generate a keyfile from a password.\n    \n"
    "    Returns the keyfile content and the master key.\n    ";
const char kEncryptDoc[] =
    "\n    Step 2: Encrypt file with either:\n    1. master_key_content, or\n    2. password and keyfile_content\n"
    "    \n    Accepts a file to encrypt and returns the encrypted file.\n    ";
const char kDecryptDoc[] =
    "\n    Step 3: Decrypt file with either:\n    1. master_key_content, or\n    2. password and keyfile_content\n"
    "    \n    Accepts the encrypted file as an upload instead of reading an existing file.\n    ";

// ---- the handlers' error guard ----------------------------------------------------------

// Any Exception becomes HTTPException(status_code=500, detail=str(err)); BaseExceptions
// (cancellation, exit) pass unchanged.
[[noreturn]] void answer_500(const Scope& g) {
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrOccurred();
    Ref err = fetch_error();
    Ref detail = Ref::take(PyObject_Str(err.get()));
    Ref http = call(g("HTTPException"), {}, {{"status_code", integer(500)}, {"detail", detail}});
    PyException_SetContext(http.get(), err.release());
    restore_error(http);
    throw PyErrOccurred();
}

template <class F>
auto guarded(const Scope& g, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const PyErrOccurred&) {
        answer_500(g);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        answer_500(g);
    }
}

// ---- native JSON of the common package forms -------------------------------------------

// The json objects the endpoints' JSON steps go through, as this module loaded them: the
// native forms stand in for them only while the names still lead to these.
struct JsonOriginals {
    PyObject* ns;
    PyObject *json, *dumps, *loads, *dump, *encoder_cls, *default_encoder, *default_decoder;  // held for good
};
std::vector<JsonOriginals>& json_originals() {
    static std::vector<JsonOriginals>* all = new std::vector<JsonOriginals>;
    return *all;
}

// Whether `json` in the module namespace is still the module loaded with it, with its
// functions, encoder class and default coders.
bool json_genuine(const Scope& g) {
    const JsonOriginals* o = nullptr;
    for (const JsonOriginals& x : json_originals())
        if (x.ns == g.ns) o = &x;
    if (!o) return false;
    PyObject* json = PyDict_GetItemString(g.ns, "json");  // borrowed; a missing name takes the literal path
    if (json != o->json) return false;
    const std::pair<const char*, PyObject*> members[] = {
        {"dumps", o->dumps}, {"loads", o->loads}, {"dump", o->dump}, {"JSONEncoder", o->encoder_cls},
        {"_default_encoder", o->default_encoder}, {"_default_decoder", o->default_decoder}};
    for (const auto& m : members) {
        Ref v = peek_attr(json, m.first);
        if (v.get() != m.second) return false;
    }
    return true;
}

void remember_json(PyObject* ns) {
    Ref json = global(ns, "json");
    JsonOriginals o{ns, json.release(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    o.dumps = getattr(o.json, "dumps").release();
    o.loads = getattr(o.json, "loads").release();
    o.dump = getattr(o.json, "dump").release();
    o.encoder_cls = getattr(o.json, "JSONEncoder").release();
    o.default_encoder = getattr(o.json, "_default_encoder").release();
    o.default_decoder = getattr(o.json, "_default_decoder").release();
    Py_INCREF(ns);
    auto& all = json_originals();
    for (JsonOriginals& x : all)
        if (x.ns == ns) {
            x = o;
            return;
        }
    all.push_back(o);
}

// An exact str of ASCII characters only.
bool ascii_str(PyObject* o) {
    if (!PyUnicode_CheckExact(o)) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(o) != 0) {
        PyErr_Clear();
        return false;
    }
#endif
    return PyUnicode_IS_ASCII(o);
}

// The bytes of json.dumps(m, indent=2).encode("utf-8") as pieces of the map's own texts and
// separators, for an exact dict whose keys are plain strings and whose values are plain
// strings or exact ints; false for any other object.
struct Piece {  // a span of text held elsewhere
    const char* s;
    size_t n;
};

struct JsonPieces {
    std::vector<Piece> pieces;
    std::vector<Ref> held;  // the texts the pieces point into
    size_t total = 0;

    template <class F>
    void refs(F&& f) {
        for (Ref& r : held) f(r);
    }
};

bool indented_json_pieces(PyObject* m, JsonPieces& out) {
    if (!PyDict_CheckExact(m) || PyDict_GET_SIZE(m) == 0) return false;
    auto put = [&](const char* s, size_t n) {
        out.pieces.push_back({s, n});
        out.total += n;
    };
    std::vector<Piece> quoted;  // the texts to check, once every member is held
    put("{\n", 2);
    Py_ssize_t pos = 0, i = 0, count = PyDict_GET_SIZE(m);
    PyObject *k, *v;
    while (PyDict_Next(m, &pos, &k, &v)) {
        if (!ascii_str(k)) return false;
        Ref text;
        bool is_str = ascii_str(v);
        if (is_str) {
            text = Ref::borrow(v);
        } else if (PyLong_CheckExact(v)) {
            text = Ref::take(PyObject_Repr(v));
        } else {
            return false;
        }
        const Piece key{static_cast<const char*>(PyUnicode_DATA(k)), static_cast<size_t>(PyUnicode_GET_LENGTH(k))};
        const Piece value{static_cast<const char*>(PyUnicode_DATA(text.get())),
                                      static_cast<size_t>(PyUnicode_GET_LENGTH(text.get()))};
        out.held.push_back(Ref::borrow(k));
        out.held.push_back(std::move(text));
        quoted.push_back(key);
        if (is_str) quoted.push_back(value);
        put("  \"", 3);
        put(key.s, key.n);
        put("\": ", 3);
        if (is_str) put("\"", 1);
        put(value.s, value.n);
        if (is_str) put("\"", 1);
        if (++i < count) put(",", 1);
        put("\n", 1);
    }
    put("}", 1);
    bool plain = true;
    Py_BEGIN_ALLOW_THREADS  // the texts are immutable and held
    for (const Piece& t : quoted) plain = plain && all_plain_json(t.s, t.n);
    Py_END_ALLOW_THREADS
    return plain;
}

// The file text json.dump(json.loads(data), f) writes, for `data` that is an object of
// unique plain string keys with plain string or small integer values, with JSON
// whitespace anywhere between tokens: "{" + '"k": v' joined by ", " + "}", as pieces of
// `data` and separators. False for any other text, which the caller leaves to json.
bool dump_of_loads(const char* p, size_t n, std::vector<Piece>& out) {
    size_t i = 0;
    auto ws = [&] {
        while (i < n && (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\r')) ++i;
    };
    auto string = [&](Piece& s) {  // a plain string, quotes included
        if (i >= n || p[i] != '"') return false;
        size_t start = i++;
        while (i < n && is_plain_json_char(static_cast<unsigned char>(p[i]))) {
            size_t j = i + 64 <= n ? i + 64 : n;  // long runs checked a block at a time
            if (j - i == 64 && all_plain_json(p + i, 64)) {
                i = j;
                continue;
            }
            ++i;
        }
        if (i >= n || p[i] != '"') return false;
        ++i;
        s = {p + start, i - start};
        return true;
    };
    std::vector<Piece> keys;
    ws();
    if (i >= n || p[i] != '{') return false;
    ++i;
    out.push_back({"{", 1});
    for (;;) {
        ws();
        Piece key, value;
        if (!string(key)) return false;
        for (const Piece& other : keys)
            if (other.n == key.n && std::memcmp(other.s, key.s, key.n) == 0) return false;
        if (keys.size() >= 64) return false;
        keys.push_back(key);
        ws();
        if (i >= n || p[i] != ':') return false;
        ++i;
        ws();
        if (i < n && p[i] == '"') {
            if (!string(value)) return false;
        } else {
            size_t start = i;
            if (i < n && p[i] == '-') ++i;
            size_t digits = i;
            while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
            size_t nd = i - digits;
            // Canonical digits only: what int() gives back is then the same text.
            if (nd == 0 || nd > 18 || (nd > 1 && p[digits] == '0') || (p[start] == '-' && p[digits] == '0'))
                return false;
            if (i < n && (p[i] == '.' || p[i] == 'e' || p[i] == 'E')) return false;
            value = {p + start, i - start};
        }
        if (keys.size() > 1) out.push_back({", ", 2});
        out.push_back(key);
        out.push_back({": ", 2});
        out.push_back(value);
        ws();
        if (i < n && p[i] == ',') {
            ++i;
            continue;
        }
        if (i < n && p[i] == '}') {
            ++i;
            break;
        }
        return false;
    }
    ws();
    if (i != n) return false;
    out.push_back({"}", 1});
    return true;
}

// Whether text written to `tmp` reaches its file as the same ASCII bytes.
bool ascii_text_file(const Ref& tmp) {
    Ref encoding = peek_attr(tmp, "encoding");
    if (!encoding || !PyUnicode_Check(encoding.get())) return false;
    Ref info = Ref::steal(PyObject_CallMethod(import("codecs").get(), "lookup", "O", encoding.get()));
    if (!info) {
        PyErr_Clear();
        return false;
    }
    Ref name = peek_attr(info, "name");
    const char* s = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (!s) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(s, "utf-8") == 0 || std::strcmp(s, "ascii") == 0 || std::strcmp(s, "iso8859-1") == 0;
}

// json.dump(json.loads(data), tmp) for the common upload: the text written straight to the
// fresh file from the upload's buffer. False when the caller makes the two calls itself
// (nothing it could observe has been done).
bool native_dump_of_loads(const Scope& g, const Ref& data, const Ref& tmp) {
    if (!PyBytes_CheckExact(data.get()) || !json_genuine(g) || !ascii_text_file(tmp)) return false;
    Ref fileno = Ref::steal(PyObject_CallMethod(tmp.get(), "fileno", nullptr));
    if (!fileno) {
        PyErr_Clear();
        return false;
    }
    int fd = PyLong_AsLong(fileno.get());
    if (fd < 0) {
        PyErr_Clear();
        return false;
    }
    const char* p = PyBytes_AS_STRING(data.get());
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(data.get()));
    bool ok = false;
    Py_BEGIN_ALLOW_THREADS  // the bytes are immutable and held
    std::vector<Piece> pieces;
    if (dump_of_loads(p, n, pieces)) {
        ok = true;
        off_t at = 0;
        for (const Piece& piece : pieces) {
            if (!pwrite_full(fd, piece.s, piece.n, at)) {
                ok = false;
                break;
            }
            at += off_t(piece.n);
        }
        // A failed write leaves the file empty again, for json.dump to meet the error itself.
        if (!ok && ::ftruncate(fd, 0) != 0) ok = false;
    }
    Py_END_ALLOW_THREADS
    return ok;
}

// ---- per-request state -----------------------------------------------------------------

// One request: the module namespace and the endpoint's arguments.
struct Request {
    Ref ns;
    Ref file, password, keyfile_content, master_key_content;  // the upload endpoints
    Ref body;                                                 // /generate-keyfile
    Ref data;                                                 // the upload, once read
    template <class F>
    void refs(F&& f) {
        f(ns);
        f(file);
        f(password);
        f(keyfile_content);
        f(master_key_content);
        f(body);
        f(data);
    }
    Scope scope() const { return Scope{ns.get()}; }
};

// The handlers' bodies have one error guard around them all: an await that fails is
// answered as every other failure is.
Next answer_failed_await(Request& r) { answer_500(r.scope()); }

// The synchronous rest of a handler (key derivation, the cipher, JSON, temporary
// files) runs in a worker thread of the event loop's default executor, so that the
// loop goes on serving other requests: `return await loop.run_in_executor(None, work)`.
// The request is handed over to `work`, which alone holds the upload from then on.
Next offload(Request& r, const char* name, Ref (*work)(Request&)) {
    Ref ns = r.ns;
    Ref fn = function(ns.get(), name, make_box<Request>(std::move(r)), work);
    r.ns = ns;  // for the error guard
    Ref loop = call(getattr(import("asyncio").get(), "get_running_loop"), {});
    Ref future = call_method(loop.get(), "run_in_executor", {none(), fn});
    return Next::await(future, Next::result_of<Request>, answer_failed_await);
}

Ref read_upload(const Request& r) { return call_method(r.file.get(), "read"); }

// Size of the pieces a download is streamed in.
constexpr long long kChunkSize = 1 << 20;

// The next kChunkSize bytes (fewer at the end, b"" once done) of a text held in pieces.
struct PieceReader {
    JsonPieces text;
    size_t piece = 0, offset = 0, left = 0;

    template <class F>
    void refs(F&& f) {
        text.refs(f);
    }
};

Ref read_pieces(PieceReader& r) {
    size_t n = r.left < size_t(kChunkSize) ? r.left : size_t(kChunkSize);
    Ref out = Ref::take(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
    char* w = PyBytes_AS_STRING(out.get());
    for (size_t want = n; want;) {
        const Piece& p = r.text.pieces[r.piece];
        size_t k = p.n - r.offset < want ? p.n - r.offset : want;
        std::memcpy(w, p.s + r.offset, k);
        w += k;
        want -= k;
        r.offset += k;
        if (r.offset == p.n) {
            ++r.piece;
            r.offset = 0;
        }
    }
    r.left -= n;
    return out;
}

// The same download for a body held in pieces, read chunk by chunk as the answer is sent:
// the body is never joined in memory.
Ref download_pieces(const Scope& g, JsonPieces text, const char* media_type, const char* disposition) {
    PieceReader reader;
    reader.left = text.total;
    reader.text = std::move(text);
    Ref read = function(g.ns, "download.<locals>.read", make_box<PieceReader>(std::move(reader)), read_pieces);
    Ref end = Ref::take(PyBytes_FromStringAndSize(nullptr, 0));
    Ref chunks = Ref::take(PyCallIter_New(read.get(), end.get()));
    Ref headers = dict({{"Content-Disposition", str(disposition)}, {"Cache-Control", str("no-cache")}});
    return call(g("StreamingResponse"), {chunks}, {{"media_type", str(media_type)}, {"headers", headers}});
}

// A download of `body` streamed from an in-memory byte stream in pieces of kChunkSize
// bytes (iter(partial(stream.read, size), b"")), with the two headers in this order.
Ref download(const Scope& g, const Ref& body, const char* media_type, const char* disposition) {
    Ref stream = call(g("BytesIO"), {body});
    Ref read = call(getattr(import("functools").get(), "partial"), {getattr(stream.get(), "read"), integer(kChunkSize)});
    Ref end = Ref::take(PyBytes_FromStringAndSize(nullptr, 0));
    Ref chunks = Ref::take(PyCallIter_New(read.get(), end.get()));
    Ref headers = dict({{"Content-Disposition", str(disposition)}, {"Cache-Control", str("no-cache")}});
    return call(g("StreamingResponse"), {chunks}, {{"media_type", str(media_type)}, {"headers", headers}});
}

// ---- GET /health ---------------------------------------------------------------------

Next health_start(Request&, PyObject*) { return Next::result(dict({{"status", str("ok")}})); }

Ref health_check(const Scope& g) { return new_awaitable("health_check", make_box<Request>(Ref::borrow(g.ns)), health_start); }

// ---- POST /generate-keyfile ------------------------------------------------------------

Ref generate_work(Request& r) {
    Scope g = r.scope();
    Ref pair = call(g.attr("KeyManager", "generate_keyinfo"),
                    {getattr(r.body.get(), "password"), getattr(r.body.get(), "iterations")});
    Ref key_info, master_key;
    unpack2(pair, key_info, master_key);
    Ref keyfile = keyfile_map(g, call_method(key_info.get(), "to_json"));
    Ref keyfile_content = call(g.attr("json", "dumps"), {keyfile});
    Ref master_hex = call_method(master_key.get(), "hex");
    return call(g("GenerateKeyfileResponse"), {}, {{"keyfile_content", keyfile_content}, {"master_key", master_hex}});
}

Next generate_start(Request& r, PyObject*) {
    return guarded(r.scope(), [&] { return offload(r, "generate_keyfile.<locals>.work", generate_work); });
}

Ref generate_keyfile(const Scope& g, const Ref& request) {
    Request r;
    r.ns = Ref::borrow(g.ns);
    r.body = request;
    return new_awaitable("generate_keyfile", make_box<Request>(std::move(r)), generate_start);
}

// ---- POST /encrypt-file --------------------------------------------------------------

Ref encrypt_work(Request& r) {
    Scope g = r.scope();
    Ref key = truthy(r.master_key_content.get())
                  ? fromhex(g, r.master_key_content)
                  : key_from_keyfile_data(g, call(g.attr("json", "loads"), {r.keyfile_content}), r.password);
    // Each big buffer is let go as soon as the next one is made.
    Ref data = std::move(r.data);
    Ref stream = call(g("BytesIO"), {data});
    data.reset();
    Ref package = call(g.attr("FileEncryptor", "encrypt_file_to_package"), {stream, none(), key});
    stream.reset();
    const char* media = "application/json";
    const char* disposition = "attachment; filename=model.enc";
    JsonPieces pieces;
    if (json_genuine(g) && indented_json_pieces(package.get(), pieces)) return download_pieces(g, std::move(pieces), media, disposition);
    Ref text = call(g.attr("json", "dumps"), {package}, {{"indent", integer(2)}});
    package.reset();
    Ref body = call_method(text.get(), "encode", {str("utf-8")});
    text.reset();
    return download(g, body, media, disposition);
}

Next encrypt_read(Request& r, PyObject* data) {
    return guarded(r.scope(), [&] {
        r.data = Ref::borrow(data);
        return offload(r, "encrypt_file.<locals>.work", encrypt_work);
    });
}

Next encrypt_start(Request& r, PyObject*) {
    Scope g = r.scope();
    return guarded(g, [&] {
        // Truth tests: an empty field counts as not given.
        if (!truthy(r.master_key_content.get()) && !(truthy(r.password.get()) && truthy(r.keyfile_content.get())))
            r.master_key_content = g("MASTER_KEY_CONTENT");
        return Next::await(read_upload(r), encrypt_read, answer_failed_await);
    });
}

Boxed<Request> upload_request(const Scope& g, const Ref& file, const Ref& password, const Ref& keyfile_content,
                              const Ref& master_key_content) {
    Request r;
    r.ns = Ref::borrow(g.ns);
    r.file = file;
    r.password = password;
    r.keyfile_content = keyfile_content;
    r.master_key_content = master_key_content;
    return make_box<Request>(std::move(r));
}

Ref encrypt_file(const Scope& g, const Ref& file, const Ref& password, const Ref& keyfile_content,
                 const Ref& master_key_content) {
    return new_awaitable("encrypt_file", upload_request(g, file, password, keyfile_content, master_key_content),
                         encrypt_start);
}

// ---- POST /decrypt-file --------------------------------------------------------------

// os.remove(path); a failure replaces the error being answered (chained to it).
void remove_temp(const Scope& g, const Ref& path) { call(g.attr("os", "remove"), {path}); }

Ref decrypt_work(Request& r) {
    Scope g = r.scope();
    Ref tempfile = import("tempfile");
    Ref tmp = call(getattr(tempfile.get(), "NamedTemporaryFile"), {},
                   {{"mode", str("w+")}, {"suffix", str(".enc")}, {"delete", boolean(false)}});
    Ref tmp_path = getattr(tmp.get(), "name");
    Ref response;
    try {
        try {
            Ref data = std::move(r.data);
            if (!native_dump_of_loads(g, data, tmp)) {
                Ref parsed = call(g.attr("json", "loads"), {data});
                data.reset();
                call(g.attr("json", "dump"), {parsed, tmp});
            }
        } catch (const PyErrOccurred&) {
            after_error([&] { call_method(tmp.get(), "close"); });
            throw;
        }
        call_method(tmp.get(), "close");
        // Comparison with None: an empty field counts as given and blocks the fallback.
        if (r.master_key_content.get() == Py_None && r.keyfile_content.get() == Py_None)
            r.master_key_content = g("MASTER_KEY_CONTENT");
        Ref plaintext = call(g.attr("FileEncryptor", "decrypt_file_with_keyfile"), {},
                             {{"encrypted_path", tmp_path},
                              {"password", r.password},
                              {"keyfile_content", r.keyfile_content},
                              {"master_key_content", r.master_key_content}});
        response = download(g, plaintext, "application/octet-stream", "attachment; filename=model_decrypted.pt");
    } catch (const PyErrOccurred&) {
        after_error([&] { remove_temp(g, tmp_path); });
        throw;
    }
    remove_temp(g, tmp_path);
    return response;
}

Next decrypt_read(Request& r, PyObject* data) {
    return guarded(r.scope(), [&] {
        r.data = Ref::borrow(data);
        return offload(r, "decrypt_file.<locals>.work", decrypt_work);
    });
}

Next decrypt_start(Request& r, PyObject*) {
    return guarded(r.scope(), [&] { return Next::await(read_upload(r), decrypt_read, answer_failed_await); });
}

Ref decrypt_file(const Scope& g, const Ref& file, const Ref& password, const Ref& keyfile_content,
                 const Ref& master_key_content) {
    return new_awaitable("decrypt_file", upload_request(g, file, password, keyfile_content, master_key_content),
                         decrypt_start);
}

// ---- ordinary functions --------------------------------------------------------------

Ref base64_encode_bytes(const Scope& g, const Ref& data) { return b64encode_text(g, data); }

Ref base64_decode_string(const Scope& g, const Ref& data) { return b64decode_text(g, data); }

Ref run(const Scope& g) {
    Ref uvicorn = import("uvicorn");
    call(getattr(uvicorn.get(), "run"), {g("app")}, {{"host", str("0.0.0.0")}, {"port", integer(9008)}});
    return none();
}

// ---- module body ---------------------------------------------------------------------

struct Field {
    const char* name;
    Ref type;
    Ref default_value;  // null: required
};

// The namespace must be complete before new_class runs, since pydantic reads annotations and
// defaults while the class is being created. For "iterations" the annotation is int and the class
// attribute 200000; "password" gets an annotation only and so is required.
void declare_model(PyObject* ns, const char* name, std::initializer_list<Field> fields) {
    Ref class_ns = dict({{"__module__", global(ns, "__name__")}, {"__qualname__", str(name)}});
    Ref annotations = dict();
    // The class namespace refers to this same dict, so the entries added in the loop below show up
    // in it.
    require_ok(PyDict_SetItemString(class_ns.get(), "__annotations__", annotations.get()));
    for (const Field& f : fields) {
        require_ok(PyDict_SetItemString(annotations.get(), f.name, f.type.get()));
        if (f.default_value) require_ok(PyDict_SetItemString(class_ns.get(), f.name, f.default_value.get()));
    }
    set(ns, name, new_class(ns, name, tuple({global(ns, "BaseModel")}), class_ns));
}

// `file: UploadFile = File(...)` and three `Optional[str] = Form(None)` parameters; the
// markers are made here, once per function, in parameter order.
struct UploadArgs {
    Arg file, password, keyfile_content, master_key_content;
};

UploadArgs upload_args(PyObject* ns) {
    Ref optional_str = getitem(global(ns, "Optional").get(), global(ns, "str"));
    Ref File = global(ns, "File"), Form = global(ns, "Form");
    Arg file = arg("file", global(ns, "UploadFile")) = call(File, {Ref::borrow(Py_Ellipsis)});
    Arg password = arg("password", optional_str) = call(Form, {none()});
    Arg keyfile_content = arg("keyfile_content", optional_str) = call(Form, {none()});
    Arg master_key_content = arg("master_key_content", optional_str) = call(Form, {none()});
    return {file, password, keyfile_content, master_key_content};
}

// `@decorator` over a coroutine function: the decorator is evaluated before the function
// is made, as Python does, and its result is what the name binds.
template <class Make>
void route(PyObject* ns, const char* name, const Ref& decorator, Make&& make_function) {
    Ref fn = make_function();
    set(ns, name, call(decorator, {fn}));
}

// The loader's default search starts from the calling frame's source file, and this
// module has none (under `python -m` it even fails with AssertionError); it searches
// from the working directory instead, as the loader itself does for code without files.
void load_dotenv_if_installed(PyObject* ns) {
    try {
        bind_from(ns, "dotenv", {"load_dotenv"});
        Ref path = call(getattr(import("dotenv").get(), "find_dotenv"), {}, {{"usecwd", boolean(true)}});
        // With override, values from the .env file replace variables already set in the
        // environment.
        call(global(ns, "load_dotenv"), {path}, {{"override", boolean(true)}});
    } catch (const PyErrOccurred&) {
        // Only ImportError is swallowed, so a missing dotenv package is harmless; other errors
        // stop the module from loading.
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw;
        PyErr_Clear();
    }
}

}  // namespace

void main_body(PyObject* ns) {
    bind_from(ns, "fastapi", {"FastAPI", "HTTPException", "UploadFile", "File", "Form"});
    bind_from(ns, "fastapi.responses", {"FileResponse", "StreamingResponse"});
    bind_from(ns, "pydantic", {"BaseModel"});
    bind_from(ns, "typing", {"Optional", "Dict", "Any"});
    bind_import(ns, "json");
    remember_json(ns);
    bind_import(ns, "os");
    bind_import(ns, "base64");
    bind_from(ns, "datetime", {"datetime", "timedelta", "timezone"});
    bind_from(ns, "io", {"BytesIO"});
    bind_from(ns, "sealwick.keymanager", {"KeyManager", "KeyInfo"});
    bind_from(ns, "sealwick.encryption", {"FileEncryptor"});
    bind_from(ns, "sealwick.utilities", {"b64e", "b64d"});

    set(ns, "app", call(global(ns, "FastAPI"), {},
                        {{"title", str("Sealwick Key Management Service")},
                         {"description", str(kDescription)},
                         {"version", str(SEALWICK_VERSION)}}));
    call(getattr(global(ns, "os").get(), "makedirs"), {str("tmp")}, {{"exist_ok", boolean(true)}});
    load_dotenv_if_installed(ns);

    Ref master_key = call(getattr(global(ns, "os").get(), "getenv"), {str("SEALLWICK_MASTER_KEY"), none()});
    set(ns, "MASTER_KEY_CONTENT", master_key);
    if (master_key.get() != Py_None && PyObject_Length(master_key.get()) != 64) {
        if (PyErr_Occurred()) throw PyErrOccurred();
        raise(PyExc_RuntimeError, kStartupError);
    }

    Ref str_t = global(ns, "str"), int_t = global(ns, "int"), bytes_t = global(ns, "bytes");
    declare_model(ns, "GenerateKeyfileRequest", {{"password", str_t, {}}, {"iterations", int_t, integer(200000)}});
    declare_model(ns, "GenerateKeyfileResponse", {{"keyfile_content", str_t, {}}, {"master_key", str_t, {}}});
    declare_model(ns, "DecryptFileRequest", {{"password", str_t, {}}, {"keyfile_content", str_t, {}}});
    declare_model(ns, "DecryptFileResponse", {{"decrypted_content", str_t, {}}});
    declare_model(ns, "MessageResponse", {{"message", str_t, {}}});

    def(ns, "base64_encode_bytes", base64_encode_bytes, doc("Encode bytes to base64 string"), arg("data", bytes_t),
        returns(str_t));
    def(ns, "base64_decode_string", base64_decode_string, doc("Decode base64 string to bytes"), arg("data", str_t),
        returns(bytes_t));

    Ref app = global(ns, "app");
    Ref post = getattr(app.get(), "post"), get = getattr(app.get(), "get");
    route(ns, "generate_keyfile",
          call(post, {str("/generate-keyfile")}, {{"response_model", global(ns, "GenerateKeyfileResponse")}}), [&] {
              return function(ns, "generate_keyfile", generate_keyfile, coroutine(), doc(kGenerateDoc),
                              arg("request", global(ns, "GenerateKeyfileRequest")));
          });
    route(ns, "encrypt_file", call(post, {str("/encrypt-file")}), [&] {
        UploadArgs u = upload_args(ns);
        return function(ns, "encrypt_file", encrypt_file, coroutine(), doc(kEncryptDoc), u.file, u.password,
                        u.keyfile_content, u.master_key_content);
    });
    route(ns, "decrypt_file", call(post, {str("/decrypt-file")}), [&] {
        UploadArgs u = upload_args(ns);
        return function(ns, "decrypt_file", decrypt_file, coroutine(), doc(kDecryptDoc), u.file, u.password,
                        u.keyfile_content, u.master_key_content);
    });
    route(ns, "health_check", call(get, {str("/health")}),
          [&] { return function(ns, "health_check", health_check, coroutine()); });

    def(ns, "run", run);

    if (is_main(ns)) call(global(ns, "run"), {});
}

}  // namespace sealwick_serving
