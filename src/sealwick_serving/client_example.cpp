// Module sealwick_serving.client_example: console program running the service's two workflows over HTTP.
#include "common/atomic.hpp"
#include "common/common.hpp"
#include "sealwick_serving/modules.hpp"

namespace sealwick_serving {
namespace {
using namespace sw;

// Walks a user through encrypting and decrypting a file against a running service. The main
// function checks the password, reads a menu choice and calls one or both workflows, which share
// run_workflow and differ in the Workflow table passed to it. A run checks the service, asks for a
// keyfile, uploads the input, saves the result, then uploads that saved file for decryption. The
// base URL and password are read from the environment when the module body runs and then live in
// the module namespace. An answer other than 200 is reported and ends that workflow without an
// exception.
const char* const module_doc =
    "\nSealwick Serving Client Example\n\n"
    "This script demonstrates how to use the Sealwick serving API to perform\n"
    "all the steps in the Sealwick workflow.\n";

const char* const default_base_url = "http://localhost:9008";
const char* const base_url_variable = "SEALWICK_BASE_URL";
const char* const password_variable = "SEALWICK_CLIENT_PASSWORD";

const char* const rule40 = "========================================";
const char* const rule60 = "============================================================";
const char* const sample_path = "tmp/model.pt";
const char* const sample_text = "This is a sample model file content.";

// print/input/open are looked up like any global name of a Python module: module first, then builtins.
void say(PyObject* g, const Ref& text) { call(global(g, "print"), {text}); }
void say(PyObject* g, const char* text) { say(g, str(text)); }

// PyUnicode_Concat accepts only str objects, which is why callers pass other values through
// PyObject_Str first.
Ref concat(const Ref& a, const Ref& b) { return Ref::take(PyUnicode_Concat(a.get(), b.get())); }

// BASE_URL followed directly by the path, read at each request.
Ref address(PyObject* g, const char* path) {
    // No separator is added, so `path` must begin with a slash; the module body strips trailing
    // slashes from a configured base to keep the join at one.
    Ref base = Ref::take(PyObject_Str(global(g, "BASE_URL").get()));
    return concat(base, str(path));
}

bool is_ok(const Ref& response) {
    Ref status = getattr(response.get(), "status_code");
    // Exactly 200 counts as success; another 2xx status such as 204 is treated as a failure.
    return require_ok(PyObject_RichCompareBool(status.get(), integer(200).get(), Py_EQ)) != 0;
}

void report_failure(PyObject* g, const char* prefix, const Ref& response) {
    Ref text = Ref::take(PyObject_Str(getattr(response.get(), "text").get()));
    say(g, concat(str(prefix), text));
}

// `with open(path, mode) as f: return body(f)`.
template <class F>
Ref with_open(PyObject* g, const char* path, const char* mode, F&& body) {
    return with_closing(call(global(g, "open"), {str(path), str(mode)}), body);
}

// Health pre-check: true when the service answers 200; a refused connection is the one error caught.
bool service_running(PyObject* g) {
    Ref requests = global(g, "requests");
    // Looked up before the request, because once the request has failed a Python error is pending
    // and no further lookup should run until it is dealt with.
    Ref connection_error = getattr(getattr(requests.get(), "exceptions").get(), "ConnectionError");
    Ref response;
    try {
        response = call(getattr(requests.get(), "get"), {address(g, "/health")});
    } catch (const PyErrOccurred&) {
        // The match includes subclasses, so a connect timeout or a TLS failure is reported the
        // same way; a read timeout is not one of them and goes on to the caller.
        if (!PyErr_ExceptionMatches(connection_error.get())) throw;
        // The error must be cleared before say() calls back into Python.
        PyErr_Clear();
        say(g, "Cannot connect to service. Please start the service first.");
        return false;
    }
    if (!is_ok(response)) {
        say(g, "Service is not running. Please start the service first.");
        return false;
    }
    say(g, "Service is running.");
    return true;
}

void ensure_sample_input(PyObject* g) {
    Ref path = call(global(g, "Path"), {str(sample_path)});
    // An existing file is left as it is and becomes the input, so a user can put a real model
    // there; the second of two workflows also reuses the sample.
    if (truthy(call_method(path.get(), "exists").get())) return;
    say(g, "tmp/model.pt not found. Creating a sample file...");
    with_open(g, sample_path, "w", [&](const Ref& f) { return call_method(f.get(), "write", {str(sample_text)}); });
}

Ref upload(PyObject* g, const char* path, const char* endpoint, const Ref& form) {
    return with_open(g, path, "rb", [&](const Ref& f) {
        Ref post = getattr(global(g, "requests").get(), "post");
        // The request is made inside the open file's scope because requests reads the file object
        // while building the body. Giving both files and data makes it a multipart form.
        return call(post, {address(g, endpoint)}, {{"files", dict({{"file", f}})}, {"data", form}});
    });
}

void save_download(PyObject* g, const char* path, const Ref& response) {
    // Fetched before the output is opened, so an error reading the body cannot touch the target.
    Ref content = getattr(response.get(), "content");
    // Whole or not at all: a failed write keeps an earlier download as it was.
    write_atomically(Scope{g}, str(path), "wb", nullptr, OutputKind::ordinary,
                     [&](const Ref& f) { return call_method(f.get(), "write", {content}); });
}

// The texts and files of one workflow; both follow the same steps.
struct Workflow {
    const char* title;
    bool password_and_keyfile;  // form fields password + keyfile_content, else master_key_content
    const char* encrypt_heading;
    const char* encrypt_error;
    const char* encrypt_done;
    // Written after encryption and read back as the input of decryption.
    const char* encrypted_path;
    const char* encrypt_saved;
    const char* decrypt_heading;
    const char* decrypt_error;
    const char* decrypt_done;
    const char* decrypted_path;
    const char* decrypt_saved;
    const char* end_line;
};

// The entries are matched to the fields by position, and all but the flag are plain strings, so
// two swapped texts would still compile and show up only in the output.
const Workflow password_workflow = {
    "Sealwick Serving Client Example - Password and Keyfile Workflow",
    true,
    "\nStep 2: Encrypting file with password and keyfile...",
    "Error encrypting file with password and keyfile: ",
    "File encrypted successfully with password and keyfile.",
    "tmp/model.enc",
    "Encrypted file saved to tmp/model.enc",
    "\nStep 5: Decrypting file with password and keyfile...",
    "Error decrypting file: ",
    "File decrypted successfully with password and keyfile.",
    "tmp/decrypted_model.pt",
    "Decrypted file saved as decrypted_model.pt",
    "\nPassword and Keyfile Workflow completed successfully!",
};

// The output paths differ from those of the password workflow, so running both leaves four
// separate files.
const Workflow master_key_workflow = {
    "Sealwick Serving Client Example - Master Key Workflow",
    false,
    "\nStep 2: Encrypting file with master key directly...",
    "Error encrypting file with master key: ",
    "File encrypted successfully with master key directly.",
    "tmp/model_direct.enc",
    "Encrypted file saved to tmp/model_direct.enc",
    "\nStep 5: Decrypting file with master key directly...",
    "Error decrypting file with master key: ",
    "File decrypted successfully with master key directly.",
    "tmp/decrypted_model_direct.pt",
    "Decrypted file saved as decrypted_model_direct.pt",
    "\nMaster Key Workflow completed successfully!",
};

void run_workflow(PyObject* g, const Workflow& w) {
    say(g, w.title);
    say(g, rule60);
    if (!service_running(g)) return;

    say(g, "\nStep 1: Generating keyfile...");
    Ref post = getattr(global(g, "requests").get(), "post");
    // The master key workflow needs this request as well, since its key comes from the same answer
    // as the keyfile content.
    Ref response = call(post, {address(g, "/generate-keyfile")},
                        {{"json", dict({{"password", global(g, "PASSWORD")}})}});
    // Returning here is a normal end for the caller, so with menu choice 3 the second workflow
    // still runs.
    if (!is_ok(response)) return report_failure(g, "Error generating keyfile: ", response);
    Ref keyfile_data = call_method(response.get(), "json");
    Ref keyfile_content = getitem(keyfile_data.get(), "keyfile_content");
    Ref master_key = getitem(keyfile_data.get(), "master_key");
    say(g, "Keyfile generated successfully.");

    // Called once per request, so encryption and decryption each get a new dict with the same
    // credentials. The keyfile content stays in memory and is not written to disk.
    auto form = [&] {
        if (w.password_and_keyfile)
            return dict({{"password", global(g, "PASSWORD")}, {"keyfile_content", keyfile_content}});
        return dict({{"master_key_content", master_key}});
    };

    say(g, w.encrypt_heading);
    // Must come before the upload, which opens this path for reading.
    ensure_sample_input(g);
    response = upload(g, sample_path, "/encrypt-file", form());
    if (!is_ok(response)) return report_failure(g, w.encrypt_error, response);
    save_download(g, w.encrypted_path, response);
    say(g, w.encrypt_done);
    say(g, w.encrypt_saved);

    say(g, w.decrypt_heading);
    // Sends the file saved above rather than the bytes in memory, so the round trip also covers
    // what reached the disk.
    response = upload(g, w.encrypted_path, "/decrypt-file", form());
    if (!is_ok(response)) return report_failure(g, w.decrypt_error, response);
    save_download(g, w.decrypted_path, response);
    say(g, w.decrypt_done);
    say(g, w.decrypt_saved);

    say(g, w.end_line);
}

Ref workflow_with_password_and_keyfile(const Scope& g) {
    run_workflow(g.ns, password_workflow);
    return none();
}

Ref workflow_with_master_key(const Scope& g) {
    run_workflow(g.ns, master_key_workflow);
    return none();
}

Ref main(const Scope& scope) {
    PyObject* g = scope.ns;
    // An unset variable is None and an empty one is an empty string; both are false, so neither
    // gets as far as the menu.
    if (!truthy(global(g, "PASSWORD").get())) {
        Ref msg = str(std::string("Error: no client password is set. Set the environment variable ") +
                      password_variable + " and run the script again.");
        // Sent to stderr to keep the message apart from the program's normal output.
        call(global(g, "print"), {msg}, {{"file", getattr(import("sys").get(), "stderr")}});
        exit_with(1);
    }

    say(g, "Sealwick Serving Client Example");
    say(g, rule40);
    say(g, "1. Workflow with password and keyfile");
    say(g, "2. Workflow with master key");
    say(g, "3. Both workflows");
    Ref answer = call(global(g, "input"), {str("Choose workflow (1, 2, or 3): ")});
    // Spaces around the answer are dropped, so " 2 " selects the second workflow, while "12" or
    // "1." matches nothing and is reported as invalid.
    Ref choice = call_method(answer.get(), "strip");

    auto is = [&](const char* s) {
        return require_ok(PyObject_RichCompareBool(choice.get(), str(s).get(), Py_EQ)) != 0;
    };
    // Goes through the module namespace by name, so a workflow function replaced there is the one
    // called.
    auto run = [&](const char* name) { call(global(g, name), {}); };
    if (is("1")) {
        run("workflow_with_password_and_keyfile");
    } else if (is("2")) {
        run("workflow_with_master_key");
    } else if (is("3")) {
        run("workflow_with_password_and_keyfile");
        // The temporary string lives until the whole call ends, so the pointer from c_str() stays
        // valid while it is printed.
        say(g, (std::string("\n") + rule60 + "\n").c_str());
        run("workflow_with_master_key");
    } else {
        say(g, "Invalid choice. Please run the script again and choose 1, 2, or 3.");
    }
    return none();
}

// An environment variable's value, or None when it is unset.
Ref environment(const char* name) {
    Ref environ = getattr(import("os").get(), "environ");
    return call_method(environ.get(), "get", {str(name)});
}

}  // namespace

// The names are bound first and the program is started last, because main and the workflows look
// up requests, Path, BASE_URL and PASSWORD in this namespace. A later change to the environment
// variables has no effect on them.
void client_example_body(PyObject* ns) {
    set(ns, "__doc__", str(module_doc));
    bind_import(ns, "requests");
    bind_from(ns, "pathlib", {"Path"});

    Ref base_url = environment(base_url_variable);
    // An empty variable counts as unset and gives the default. rstrip removes every trailing
    // slash, so a base ending in "//" loses both.
    base_url = truthy(base_url.get()) ? call_method(base_url.get(), "rstrip", {str("/")}) : str(default_base_url);
    set(ns, "BASE_URL", base_url);
    set(ns, "PASSWORD", environment(password_variable));

    def(ns, "main", main, doc("Show the menu, read one choice and run the chosen workflow or workflows."));
    def(ns, "workflow_with_password_and_keyfile", workflow_with_password_and_keyfile,
        doc("Workflow using password and keyfile for encryption/decryption"));
    def(ns, "workflow_with_master_key", workflow_with_master_key,
        doc("Workflow using master key directly for encryption/decryption"));

    // Runs only when the module is executed as a program; a plain import just defines the
    // functions and does not prompt.
    if (is_main(ns)) call(global(ns, "main"), {});
}

}  // namespace sealwick_serving
