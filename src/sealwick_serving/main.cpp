// Module sealwick_serving.main: the key management web service (FastAPI app, models, endpoints).
#include <new>

#include "runtime/awaitable.hpp"
#include "common/common.hpp"
#include "sealwick_serving/modules.hpp"

namespace sealwick_serving {
namespace {
using namespace sw;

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
    Ref text = call(g.attr("json", "dumps"), {package}, {{"indent", integer(2)}});
    package.reset();
    Ref body = call_method(text.get(), "encode", {str("utf-8")});
    text.reset();
    return download(g, body, "application/json", "attachment; filename=model.enc");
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
            Ref parsed = call(g.attr("json", "loads"), {data});
            data.reset();
            call(g.attr("json", "dump"), {parsed, tmp});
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

void declare_model(PyObject* ns, const char* name, std::initializer_list<Field> fields) {
    Ref class_ns = dict({{"__module__", global(ns, "__name__")}, {"__qualname__", str(name)}});
    Ref annotations = dict();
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
        call(global(ns, "load_dotenv"), {path}, {{"override", boolean(true)}});
    } catch (const PyErrOccurred&) {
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
