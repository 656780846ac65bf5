// Module sealwick.cli: the argument parser over the command functions, run by `python -m sealwick.cli`.
#include "common/common.hpp"
#include "sealwick/modules.hpp"

namespace sealwick {
namespace {
using namespace sw;

// The command function is fetched by name through g, so the wrapper calls what the module
// namespace holds when it runs.
Ref generate_keyfile_cli(const Scope& g, PyObject* args) {
    call(g("generate_keyfile"), {getattr(args, "password"), getattr(args, "output"), getattr(args, "iterations")});
    return none();
}

// A non-empty master key takes precedence and needs neither keyfile nor password. `--master-key
// ""` satisfies the parser's required group but is falsy here, so it goes on to the keyfile check
// and ends with status 1.
Ref encrypt_file_cli(const Scope& g, PyObject* args) {
    Ref master_key = getattr(args, "master_key");
    if (truthy(master_key.get())) {
        // cli_body does not bind this function in the namespace, so it is imported from the
        // sibling module when needed.
        Ref fn = import_from(g.ns, "command", "encrypt_file_with_master_key", 1);
        call(fn, {getattr(args, "input"), getattr(args, "output"), master_key});
        return none();
    }
    Ref keyfile = getattr(args, "keyfile");
    if (!truthy(keyfile.get())) {
        print(g, "Error: --keyfile is required when not using --master-key");
        exit_with(1);
    }
    Ref password = getattr(args, "password");
    // The parser cannot demand the password, because it depends on which key option was chosen;
    // the check is made here instead.
    if (!truthy(password.get())) {
        print(g, "Error: --password is required when using --keyfile");
        exit_with(1);
    }
    call(g("encrypt_file"), {getattr(args, "input"), getattr(args, "output"), keyfile, password});
    return none();
}

Ref decrypt_file_cli(const Scope& g, PyObject* args) {
    // The keywords must match the parameter names that decrypt_file is defined with in
    // command_body. Options left out arrive as None, and the choice between keyfile and master key
    // is made there.
    call(g("decrypt_file"), {},
         {{"input_path", getattr(args, "input")},
          {"output_path", getattr(args, "output")},
          {"keyfile_path", getattr(args, "keyfile")},
          {"password", getattr(args, "password")},
          {"master_key_content", getattr(args, "master_key_content")},
          {"master_key_file", getattr(args, "master_key_file")}});
    return none();
}

// add_argument(flag, help=..., plus the given keywords).
void option(const Ref& parser, const char* flag, const char* help, std::initializer_list<Kw> extra = {}) {
    Ref add = getattr(parser.get(), "add_argument");
    Ref kwargs = dict({{"help", str(help)}});
    // Extras are written after help, so an extra keyword called "help" would replace the text
    // given.
    for (const Kw& k : extra) require_ok(PyDict_SetItemString(kwargs.get(), k.name, k.value.get()));
    Ref args = tuple({str(flag)});
    Ref r = Ref::take(PyObject_Call(add.get(), args.get(), kwargs.get()));
}

Ref build_parser(const Scope& g) {
    Ref argparse = g("argparse");
    Ref yes = boolean(true);
    Ref parser = call(getattr(argparse.get(), "ArgumentParser"),
                      {}, {{"description", str("Sealwick CLI: generate keyfiles, encrypt files and decrypt files")}});
    // No "required" is passed, so parsing succeeds without a command and the result then has no
    // func attribute; main_fn handles that case.
    Ref subparsers = call_method(parser.get(), "add_subparsers", {},
                                 {{"dest", str("command")}, {"help", str("Available commands")}});

    Ref gen = call_method(subparsers.get(), "add_parser", {str("generate-keyfile")},
                          {{"help", str("Generate keyfile from password")}});
    option(gen, "--password", "Password to generate keyfile", {{"required", yes}});
    option(gen, "--output", "Output keyfile path", {{"required", yes}});
    // argparse converts the text with int and reports a bad number as a usage error. The default
    // is already an integer; the same 200000 also stands in the help text and in command_body, so
    // change them together.
    option(gen, "--iterations", "PBKDF2 iterations (default: 200000)",
           {{"type", g("int")}, {"default", integer(200000)}});
    // Ties the subcommand to its handler: parsing "generate-keyfile" leaves this wrapper in
    // args.func, which main_fn calls. The name must already be defined in the namespace when the
    // parser is built.
    call_method(gen.get(), "set_defaults", {}, {{"func", g("generate_keyfile_cli")}});

    Ref enc = call_method(subparsers.get(), "add_parser", {str("encrypt")},
                          {{"help", str("Encrypt file with keyfile or master key")}});
    option(enc, "--input", "Input file to encrypt", {{"required", yes}});
    option(enc, "--output", "Output encrypted file path", {{"required", yes}});
    // argparse rejects the command line when neither or both of the two key options are given.
    Ref key_source = call_method(enc.get(), "add_mutually_exclusive_group", {}, {{"required", yes}});
    option(key_source, "--keyfile", "Keyfile path");
    option(key_source, "--master-key", "Master key content in hex format");
    option(enc, "--password", "Password for keyfile (required when using --keyfile)");
    call_method(enc.get(), "set_defaults", {}, {{"func", g("encrypt_file_cli")}});

    Ref dec = call_method(subparsers.get(), "add_parser", {str("decrypt")},
                          {{"help", str("Decrypt file with keyfile and password or master key")}});
    option(dec, "--input", "Input encrypted file", {{"required", yes}});
    option(dec, "--output", "Output decrypted file path", {{"required", yes}});
    option(dec, "--keyfile", "Keyfile path", {{"required", yes}});
    option(dec, "--password", "Password for keyfile", {{"required", yes}});
    // At most one of these may be given, and neither is needed; then both values reach
    // decrypt_file as None.
    Ref master_source = call_method(dec.get(), "add_mutually_exclusive_group", {}, {{"required", boolean(false)}});
    option(master_source, "--master-key-content", "Master key content in hex format");
    option(master_source, "--master-key-file", "Master key file path (hex format)");
    call_method(dec.get(), "set_defaults", {}, {{"func", g("decrypt_file_cli")}});
    return parser;
}

Ref main_fn(const Scope& g) {
    Ref parser = build_parser(g);
    Ref argv = g.attr("sys", "argv");
    Py_ssize_t argc = PyObject_Size(argv.get());
    if (argc < 0) throw PyErrOccurred();
    // sys.argv includes the program name, so a length of 1 means no arguments were typed.
    if (argc == 1) {
        call_method(parser.get(), "print_help");
        exit_with(1);
    }
    // parse_args reads sys.argv itself. For --help or bad usage it raises SystemExit, which passes
    // through here like any other Python error.
    Ref args = call_method(parser.get(), "parse_args");
    PyObject* func = PyObject_GetAttrString(args.get(), "func");
    if (func) {
        call(Ref::steal(func), {args});
    } else {
        // Only a missing func leads to the help text. An empty sys.argv gets here, for example: it
        // passes the length test above and parses without a command. This path returns normally
        // instead of exiting with status 1.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrOccurred();
        PyErr_Clear();
        call_method(parser.get(), "print_help");
    }
    return none();
}

}  // namespace

void cli_body(PyObject* ns) {
    set(ns, "__doc__", str("Sealwick command-line tool"));
    bind_import(ns, "argparse");
    bind_import(ns, "sys");
    // The relative import needs ns to identify its package, which runpy arranges under `python -m
    // sealwick.cli`.
    bind_from(ns, "command", {"generate_keyfile", "encrypt_file", "decrypt_file"}, 1);

    // build_parser looks up the three wrappers under exactly these names, so renaming one means
    // changing both places.
    def(ns, "generate_keyfile_cli", generate_keyfile_cli, doc("CLI wrapper for generate_keyfile"), arg("args"));
    def(ns, "encrypt_file_cli", encrypt_file_cli, doc("CLI wrapper for encrypt_file"), arg("args"));
    def(ns, "decrypt_file_cli", decrypt_file_cli, doc("CLI wrapper for decrypt_file"), arg("args"));
    def(ns, "main", main_fn);

    // Must stay last: main uses the imports and wrappers bound above. On an ordinary import the
    // module only defines its names and no arguments are parsed.
    if (is_main(ns)) call(global(ns, "main"), {});
}

}  // namespace sealwick
