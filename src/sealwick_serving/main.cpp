// Module sealwick_serving.main: the key management web service (FastAPI app, models, endpoints).
#include <vector>

#include "runtime/awaitable.hpp"
#include "runtime/function.hpp"
#include "runtime/util.hpp"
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

// ---- small helpers -------------------------------------------------------------------

Ref attr_of(PyObject* ns, const char* global_name, const char* attr) {
    // The temporary Ref from global() lives until the end of this full expression, so the raw
    // pointer stays valid during the lookup.
    return getattr(global(ns, global_name).get(), attr);
}

// ---- the handlers' error guard ----------------------------------------------------------

// Any Exception becomes HTTPException(status_code=500, detail=str(err)); BaseExceptions
// (cancellation, exit) pass unchanged.
[[noreturn]] void answer_500(PyObject* ns) {
    // The match test needs a pending exception, so PyErr_Occurred is checked first.
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_Exception)) throw PyErrOccurred();
    // The error is taken out of the interpreter before more Python code runs, because calls must
    // not be made with an exception pending. A ValueError("bad key") ends up as status 500 with
    // detail "bad key".
    Ref err = fetch_error();
    Ref detail = Ref::take(PyObject_Str(err.get()));
    Ref http = call(global(ns, "HTTPException"), {}, {{"status_code", integer(500)}, {"detail", detail}});
    // PyException_SetContext steals the reference to the context, hence release(). The original
    // error stays reachable from the HTTPException as its __context__.
    PyException_SetContext(http.get(), err.release());
    restore_error(http);
    throw PyErrOccurred();
}

// Runs body and returns its result; a PyErrOccurred goes to answer_500, which always throws, so no
// return is needed after the catch. Other C++ exception types pass through untouched.
template <class F>
Ref guarded(PyObject* ns, F&& body) {
    try {
        return body();
    } catch (const PyErrOccurred&) {
        answer_500(ns);
    }
}

// ---- per-request state -----------------------------------------------------------------

// A handler's state: [module namespace, its arguments in parameter order].
enum Slot : Py_ssize_t { NS = 0, FILE_ = 1, PASSWORD = 2, KEYFILE = 3, MASTER = 4 };

// Argument i of the call lands in slot 1 + i. An upload handler with four arguments gets a list of
// five, where c[2], the keyfile content, sits at index 3, which is KEYFILE. The Slot numbers
// therefore depend on the parameter order in upload_params.
Ref handler_state(const Call& c) {
    Ref st = Ref::take(PyList_New(1 + c.nargs));
    PyList_SET_ITEM(st.get(), 0, Py_NewRef(c.globals));
    // PyList_SET_ITEM steals a reference and does not release an old value, which is right only
    // for the empty slots of a new list; Py_NewRef supplies the reference it takes.
    for (Py_ssize_t i = 0; i < c.nargs; ++i) PyList_SET_ITEM(st.get(), 1 + i, Py_NewRef(c[i]));
    return st;
}

// Returns a borrowed pointer without a bounds check. It stays valid while the list holds that
// value, so a pointer taken before set_item on the same slot must not be used afterwards; arg()
// gives an owning Ref instead.
PyObject* item(PyObject* st, Py_ssize_t i) { return PyList_GET_ITEM(st, i); }
Ref arg(PyObject* st, Py_ssize_t i) { return Ref::borrow(item(st, i)); }
// PyList_SetItem takes over one reference, so a copy of v is released into it and the caller keeps
// its own.
void set_item(PyObject* st, Py_ssize_t i, const Ref& v) { require_ok(PyList_SetItem(st, i, Ref(v).release())); }

// The await of the upload failed.
void read_failed(PyObject* st) { answer_500(item(st, NS)); }

// Only creates the awaitable. Its result reaches the finish step as data, while a failure during
// the await goes to read_failed, outside the guard of the start step.
Ref read_upload(PyObject* st) { return call_method(item(st, FILE_), "read"); }

// A download of `body` streamed from memory, with the two headers in this order.
Ref download(PyObject* ns, const Ref& body, const char* media_type, const char* disposition) {
    Ref stream = call(global(ns, "BytesIO"), {body});
    Ref headers = dict({{"Content-Disposition", str(disposition)}, {"Cache-Control", str("no-cache")}});
    return call(global(ns, "StreamingResponse"), {stream}, {{"media_type", str(media_type)}, {"headers", headers}});
}

// ---- GET /health ---------------------------------------------------------------------

Ref health_finish(PyObject*, PyObject*) { return dict({{"status", str("ok")}}); }

// Nothing is awaited here, so the start and failure steps are null and the finish step alone makes
// the answer.
const AwaitSteps kHealthSteps = {"health_check", nullptr, health_finish, nullptr};

Ref health_check(const Call& c) { return new_awaitable(handler_state(c), kHealthSteps); }

// ---- POST /generate-keyfile ------------------------------------------------------------

Ref generate_finish(PyObject* st, PyObject*) {
    PyObject* ns = item(st, NS);
    return guarded(ns, [&] {
        // Slot 1 holds the request model here, not an upload.
        PyObject* request = item(st, 1);
        Ref pair = call(attr_of(ns, "KeyManager", "generate_keyinfo"),
                        {getattr(request, "password"), getattr(request, "iterations")});
        Ref key_info, master_key;
        unpack2(pair, key_info, master_key);
        // The result of to_json is stored unchanged under "keyinfo"; encrypt_finish reads that
        // same entry and hands it to KeyInfo.from_json, so the two must keep the same key and
        // form.
        Ref keyinfo_text = call_method(key_info.get(), "to_json");
        Ref now = call(attr_of(ns, "datetime", "now"), {attr_of(ns, "timezone", "utc")});
        // The time is stored as ISO text because json.dumps cannot serialize a datetime.
        Ref keyfile = dict({{"keyinfo", keyinfo_text}, {"created_at", call_method(now.get(), "isoformat")}});
        Ref keyfile_content = call(attr_of(ns, "json", "dumps"), {keyfile});
        // Hex text fits the model's string field, and fromhex in encrypt_finish turns it back into
        // the key bytes.
        Ref master_hex = call_method(master_key.get(), "hex");
        return call(global(ns, "GenerateKeyfileResponse"), {},
                    {{"keyfile_content", keyfile_content}, {"master_key", master_hex}});
    });
}

const AwaitSteps kGenerateSteps = {"generate_keyfile", nullptr, generate_finish, nullptr};

Ref generate_keyfile(const Call& c) { return new_awaitable(handler_state(c), kGenerateSteps); }

// ---- POST /encrypt-file --------------------------------------------------------------

Ref encrypt_start(PyObject* st) {
    PyObject* ns = item(st, NS);
    // The key choice is settled before the read and kept in the MASTER slot, where encrypt_finish
    // finds it. With a password and a keyfile the slot stays as sent and the key is derived later;
    // with no key fields at all it receives MASTER_KEY_CONTENT.
    return guarded(ns, [&] {
        // Truth tests: an empty field counts as not given.
        if (!truthy(item(st, MASTER)) && !(truthy(item(st, PASSWORD)) && truthy(item(st, KEYFILE))))
            set_item(st, MASTER, global(ns, "MASTER_KEY_CONTENT"));
        return read_upload(st);
    });
}

Ref encrypt_finish(PyObject* st, PyObject* data) {
    PyObject* ns = item(st, NS);
    return guarded(ns, [&] {
        Ref master_key_content = arg(st, MASTER), key;
        // A master key wins even if a password and keyfile were sent too. If the slot is still
        // empty and no keyfile came, json.loads raises and the request ends as a 500.
        if (truthy(master_key_content.get())) {
            key = fromhex(master_key_content);
        } else {
            Ref keyfile_json = call(attr_of(ns, "json", "loads"), {arg(st, KEYFILE)});
            Ref key_info = call(attr_of(ns, "KeyInfo", "from_json"), {getitem(keyfile_json.get(), "keyinfo")});
            key = call(attr_of(ns, "KeyManager", "derive_key"), {arg(st, PASSWORD), key_info});
        }
        Ref stream = call(global(ns, "BytesIO"), {Ref::borrow(data)});
        Ref package = call(attr_of(ns, "FileEncryptor", "encrypt_file_to_package"), {stream, none(), key});
        Ref text = call(attr_of(ns, "json", "dumps"), {package}, {{"indent", integer(2)}});
        // BytesIO in download() needs bytes, so the JSON text is encoded first.
        Ref body = call_method(text.get(), "encode", {str("utf-8")});
        return download(ns, body, "application/json", "attachment; filename=model.enc");
    });
}

const AwaitSteps kEncryptSteps = {"encrypt_file", encrypt_start, encrypt_finish, read_failed};

Ref encrypt_file(const Call& c) { return new_awaitable(handler_state(c), kEncryptSteps); }

// ---- POST /decrypt-file --------------------------------------------------------------

Ref decrypt_start(PyObject* st) {
    return guarded(item(st, NS), [&] { return read_upload(st); });
}

// os.remove(path); a failure replaces the error being answered (chained to it).
void remove_temp(PyObject* ns, const Ref& path) { call(attr_of(ns, "os", "remove"), {path}); }

Ref decrypt_finish(PyObject* st, PyObject* data) {
    PyObject* ns = item(st, NS);
    return guarded(ns, [&] {
        Ref tempfile = import("tempfile");
        // delete=False keeps the file on disk after close(), so it can be opened again by path;
        // this function must then remove it on every way out.
        Ref tmp = call(getattr(tempfile.get(), "NamedTemporaryFile"), {},
                       {{"mode", str("w+")}, {"suffix", str(".enc")}, {"delete", boolean(false)}});
        Ref tmp_path = getattr(tmp.get(), "name");
        Ref response;
        try {
            try {
                // Parsing before writing rejects an upload that is not JSON. It also turns the
                // uploaded bytes into text, which the file needs because it is opened in text
                // mode.
                Ref parsed = call(attr_of(ns, "json", "loads"), {Ref::borrow(data)});
                call(attr_of(ns, "json", "dump"), {parsed, tmp});
            } catch (const PyErrOccurred&) {
                // The file is closed before the rethrow reaches the outer catch, which removes it.
                after_error([&] { call_method(tmp.get(), "close"); });
                throw;
            }
            // Closing flushes the buffered JSON; without it the decryptor, which gets only the
            // path, could read an incomplete file.
            call_method(tmp.get(), "close");
            // Comparison with None: an empty field counts as given and blocks the fallback.
            if (item(st, MASTER) == Py_None && item(st, KEYFILE) == Py_None)
                set_item(st, MASTER, global(ns, "MASTER_KEY_CONTENT"));
            Ref plaintext = call(attr_of(ns, "FileEncryptor", "decrypt_file_with_keyfile"), {},
                                 {{"encrypted_path", tmp_path},
                                  {"password", arg(st, PASSWORD)},
                                  {"keyfile_content", arg(st, KEYFILE)},
                                  {"master_key_content", arg(st, MASTER)}});
            response = download(ns, plaintext, "application/octet-stream", "attachment; filename=model_decrypted.pt");
        } catch (const PyErrOccurred&) {
            after_error([&] { remove_temp(ns, tmp_path); });
            throw;
        }
        // The success path removes the file outside the try, so a failure here does not trigger a
        // second removal; the guard answers it with a 500 and the response is dropped.
        remove_temp(ns, tmp_path);
        return response;
    });
}

const AwaitSteps kDecryptSteps = {"decrypt_file", decrypt_start, decrypt_finish, read_failed};

Ref decrypt_file(const Call& c) { return new_awaitable(handler_state(c), kDecryptSteps); }

// ---- ordinary functions --------------------------------------------------------------

Ref base64_encode_bytes(const Call& c) {
    // b64encode returns bytes, so the result is decoded to give a str: b"hi" becomes "aGk=".
    Ref encoded = call(attr_of(c.globals, "base64", "b64encode"), {Ref::borrow(c[0])});
    return call_method(encoded.get(), "decode", {str("utf-8")});
}

Ref base64_decode_string(const Call& c) {
    Ref raw = call_method(c[0], "encode", {str("utf-8")});
    return call(attr_of(c.globals, "base64", "b64decode"), {raw});
}

Ref run(const Call& c) {
    // Imported here, so the module itself loads without uvicorn and only starting the server needs
    // it.
    Ref uvicorn = import("uvicorn");
    call(getattr(uvicorn.get(), "run"), {global(c.globals, "app")},
         {{"host", str("0.0.0.0")}, {"port", integer(9008)}});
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

// `file: UploadFile = File(...)` and three `Optional[str] = Form(None)` fields; the
// markers are made here, once per function, in parameter order.
std::vector<Param> upload_params(PyObject* ns) {
    Ref optional_str = getitem(global(ns, "Optional").get(), builtin("str"));
    Ref File = global(ns, "File"), Form = global(ns, "Form");
    // This order must match the Slot enum: file is 1, password 2, keyfile_content 3 and
    // master_key_content 4. Ellipsis marks the upload as required, while Form(None) leaves a
    // missing field as None, which decrypt_finish tests for.
    return {
        {"file", global(ns, "UploadFile"), call(File, {Ref::borrow(Py_Ellipsis)})},
        {"password", optional_str, call(Form, {none()})},
        {"keyfile_content", optional_str, call(Form, {none()})},
        {"master_key_content", optional_str, call(Form, {none()})},
    };
}

// `@decorator` over a new coroutine function: the decorator is evaluated first, as
// Python does, and its result is what the name binds.
void route(PyObject* ns, const Ref& decorator, FunctionSpec spec, Impl impl) {
    // FastAPI awaits coroutine functions but sends plain ones to a thread pool, so the flag must
    // be set before the function is created and decorated.
    spec.coroutine = true;
    Ref fn = new_function(ns, spec, impl);
    set(ns, spec.name, call(decorator, {fn}));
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
    // These bindings come first because the helpers and handlers find classes and modules by name
    // in this namespace.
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
                         {"version", str("0.2.2")}}));
    call(attr_of(ns, "os", "makedirs"), {str("tmp")}, {{"exist_ok", boolean(true)}});
    // Must run before the getenv call below, or a master key set only in the .env file would be
    // missed.
    load_dotenv_if_installed(ns);

    Ref master_key = call(attr_of(ns, "os", "getenv"), {str("SEALLWICK_MASTER_KEY"), none()});
    set(ns, "MASTER_KEY_CONTENT", master_key);
    // None has no length, so it is tested first. PyObject_Length returns -1 on failure, which also
    // differs from 64; the check inside passes that error on instead of replacing it.
    if (master_key.get() != Py_None && PyObject_Length(master_key.get()) != 64) {
        if (PyErr_Occurred()) throw PyErrOccurred();
        raise(PyExc_RuntimeError, kStartupError);
    }

    Ref s = builtin("str"), i = builtin("int"), b = Ref::borrow((PyObject*)&PyBytes_Type);
    declare_model(ns, "GenerateKeyfileRequest", {{"password", s, {}}, {"iterations", i, integer(200000)}});
    declare_model(ns, "GenerateKeyfileResponse", {{"keyfile_content", s, {}}, {"master_key", s, {}}});
    declare_model(ns, "DecryptFileRequest", {{"password", s, {}}, {"keyfile_content", s, {}}});
    declare_model(ns, "DecryptFileResponse", {{"decrypted_content", s, {}}});
    declare_model(ns, "MessageResponse", {{"message", s, {}}});

    def(ns, {"base64_encode_bytes", nullptr, "Encode bytes to base64 string", {{"data", b, {}}}, s},
        base64_encode_bytes);
    def(ns, {"base64_decode_string", nullptr, "Decode base64 string to bytes", {{"data", s, {}}}, b},
        base64_decode_string);

    Ref app = global(ns, "app");
    Ref post = getattr(app.get(), "post"), get = getattr(app.get(), "get");
    {
        // The response model must already be declared, since it is looked up while the decorator
        // is built.
        Ref deco = call(post, {str("/generate-keyfile")}, {{"response_model", global(ns, "GenerateKeyfileResponse")}});
        route(ns, deco, {"generate_keyfile", nullptr, kGenerateDoc, {{"request", global(ns, "GenerateKeyfileRequest"), {}}}},
              generate_keyfile);
    }
    {
        Ref deco = call(post, {str("/encrypt-file")});
        route(ns, deco, {"encrypt_file", nullptr, kEncryptDoc, upload_params(ns)}, encrypt_file);
    }
    {
        Ref deco = call(post, {str("/decrypt-file")});
        route(ns, deco, {"decrypt_file", nullptr, kDecryptDoc, upload_params(ns)}, decrypt_file);
    }
    {
        Ref deco = call(get, {str("/health")});
        route(ns, deco, {"health_check"}, health_check);
    }

    def(ns, {"run"}, run);

    // The comparison can fail with -1, which require_ok turns into an exception. This check stays
    // last because uvicorn.run blocks until the server stops, so routes added after it would not
    // be served.
    int is_main = require_ok(PyObject_RichCompareBool(global(ns, "__name__").get(), str("__main__").get(), Py_EQ));
    if (is_main) call(global(ns, "run"), {});
}

}  // namespace sealwick_serving
