// Module sealwick.encryption: FileEncryptor and the AES-GCM encrypted package (JSON with base64 members).
//
// Each operation has two paths. The literal path calls the names it looks up in the module
// (AES, b64e, b64d, json, open, io.BytesIO, the FileEncryptor methods) one step after the
// other. The native path gives the same bytes on disk, the same package map, the same
// values and errors, with one cipher object fed in chunks, base64 written and read
// natively, the package file written and read in its one-line layout, and those stages
// overlapped on a worker thread; it runs only while every name the operation looks up is
// still the object it was when the module was loaded, and it hands anything unusual back
// to the literal path before doing anything a caller could observe.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "common/atomic.hpp"
#include "common/base64.hpp"
#include "common/common.hpp"
#include "sealwick/fastpath.hpp"
#include "sealwick/modules.hpp"
#include "sealwick/package_io.hpp"

namespace sealwick {
namespace {
using namespace sw;

// Encrypts files into a JSON-ready dict and turns such a dict back into plaintext, with AES-GCM
// guarding both secrecy and integrity. Encryption reads the input, lets the cipher pick a nonce,
// and stores nonce, tag and ciphertext as base64 text, which decryption needs together with the
// same key. The keyfile entry point first settles on a master key, then chains the loader and the
// decryptor through the class bound in the module namespace. The functions share no state beyond
// that namespace, which encryption_body must fill before any of them runs.
const char kFileEncryptorDoc[] =
    "\n    使用 master_key 对文件进行 AES-GCM 加密/解密。\n    输出文件格式（JSON包装，方便传输）:\n    {\n"
    "      \"version\": 1,\n      \"cipher\": \"AES-GCM\",\n      \"nonce\": base64,\n      \"tag\": base64,\n"
    "      \"ciphertext\": base64\n    }\n    ";

// Python-visible docstring, so its order of key sources has to match the if/else chain in
// decrypt_file_with_keyfile.
const char kDecryptWithKeyfileDoc[] =
    "\n"
    "        Convenience method: decrypt an encrypted package file directly from key material.\n"
    "\n"
    "        The master key is taken from the first of these that is given:\n"
    "          master_key_content: the master key as hexadecimal text;\n"
    "          master_key_file: path of a text file holding that hexadecimal text;\n"
    "          keyfile_content and password: the keyfile JSON text, whose \"keyinfo\" member\n"
    "            and the password derive the master key with PBKDF2.\n"
    "\n"
    "        encrypted_path: path of the encrypted package (JSON) to decrypt.\n"
    "        return_bytes_io: if true, return an io.BytesIO at position 0 instead of bytes.\n"
    "\n"
    "        Returns the plaintext as bytes (or io.BytesIO). Every failure (bad key material,\n"
    "        unreadable package, failed authentication) is raised as an exception.\n"
    "        ";

// ---------------------------------------------------------------------------------------
// The literal path.

Ref aes_gcm(const Scope& g, const Ref& key, const Ref& nonce) {
    Ref AES = g("AES");
    Ref mode = getattr(AES.get(), "MODE_GCM");
    if (!nonce) return call(getattr(AES.get(), "new"), {key, mode});
    return call(getattr(AES.get(), "new"), {key, mode}, {{"nonce", nonce}});
}

Ref literal_read(const Scope& g, const Ref& input_path) {
    if (require_ok(PyObject_IsInstance(input_path.get(), g.attr("io", "BytesIO").get())))
        return call_method(input_path.get(), "read");
    return with_open(g, input_path, "rb", nullptr, [](const Ref& f) { return call_method(f.get(), "read"); });
}

// Everything after the plaintext is read.
Ref literal_seal(const Scope& g, Ref data, const Ref& output_path, const Ref& master_key) {
    Ref cipher = aes_gcm(g, master_key, {});
    Ref sealed = call_method(cipher.get(), "encrypt_and_digest", {data});
    data.reset();
    Ref ciphertext, tag;
    unpack2(sealed, ciphertext, tag);
    sealed.reset();

    Ref nonce_text = call(g("b64e"), {getattr(cipher.get(), "nonce")});
    Ref tag_text = call(g("b64e"), {tag});
    Ref ct_text = call(g("b64e"), {ciphertext});
    ciphertext.reset();
    Ref package = dict({{"version", integer(1)}, {"cipher", str("AES-GCM")}, {"nonce", nonce_text},
                        {"tag", tag_text}, {"ciphertext", ct_text}});
    ct_text.reset();

    if (truthy(output_path.get())) {
        // Written whole or not at all: an in-place encryption keeps its input until the package is complete.
        write_atomically(g, output_path, "w", "utf-8", OutputKind::ordinary,
                         [&](const Ref& f) { return call(g.attr("json", "dump"), {package, f}); });
    }
    return package;
}

Ref literal_decrypt(const Scope& g, const Ref& package, const Ref& master_key) {
    Ref nonce = call(g("b64d"), {getitem(package.get(), "nonce")});
    Ref tag = call(g("b64d"), {getitem(package.get(), "tag")});
    Ref ciphertext = call(g("b64d"), {getitem(package.get(), "ciphertext")});
    Ref cipher = aes_gcm(g, master_key, nonce);
    return call_method(cipher.get(), "decrypt_and_verify", {ciphertext, tag});
}

Ref literal_load(const Scope& g, const Ref& path) {
    return with_open(g, path, "r", "utf-8", [&](const Ref& f) { return call(g.attr("json", "load"), {f}); });
}

// ---------------------------------------------------------------------------------------
// What the native path checks: the objects behind every name, as loaded.

struct Originals {
    Ref ns, utilities_ns;
    Ref AES, AES_new, MODE_GCM, b64e, b64d, base64, b64encode, b64decode, json, json_dump, json_load, io,
        BytesIO, open, cls, encrypt_fn, decrypt_fn, load_fn;

    template <class F>
    void refs(F&& f) {
        for (Ref* r : {&ns, &utilities_ns, &AES, &AES_new, &MODE_GCM, &b64e, &b64d, &base64, &b64encode, &b64decode,
                       &json, &json_dump, &json_load, &io, &BytesIO, &open, &cls, &encrypt_fn, &decrypt_fn, &load_fn})
            f(*r);
    }
    Originals();
    ~Originals();
    Originals(const Originals&) = delete;
    Originals& operator=(const Originals&) = delete;
};

// The loaded encryption modules of the process (one per interpreter that imported it), so
// that the command module finds the one its FileEncryptor belongs to. Used with the GIL held.
std::vector<Originals*>& registry() {
    static std::vector<Originals*> all;
    return all;
}
Originals::Originals() { registry().push_back(this); }
Originals::~Originals() {
    auto& all = registry();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

// The object a name stands for in namespace ns (or builtins), without raising: empty when absent.
Ref peek(PyObject* ns, const char* name) {
    if (!ns) return {};
    try {
        return global(ns, name);
    } catch (const PyErrOccurred&) {
        PyErr_Clear();
        return {};
    }
}
bool same(const Ref& a, const Ref& b) { return a && b && a.get() == b.get(); }

bool cipher_genuine(const Originals& o) {
    Ref aes = peek(o.ns.get(), "AES");
    return same(aes, o.AES) && same(peek_attr(aes, "new"), o.AES_new) && same(peek_attr(aes, "MODE_GCM"), o.MODE_GCM);
}
bool b64e_genuine(const Originals& o) {
    Ref base64 = peek(o.utilities_ns.get(), "base64");
    return same(peek(o.ns.get(), "b64e"), o.b64e) && same(base64, o.base64) &&
           same(peek_attr(base64, "b64encode"), o.b64encode);
}
bool b64d_genuine(const Originals& o) {
    Ref base64 = peek(o.utilities_ns.get(), "base64");
    return same(peek(o.ns.get(), "b64d"), o.b64d) && same(base64, o.base64) &&
           same(peek_attr(base64, "b64decode"), o.b64decode);
}
bool json_genuine(const Originals& o, const char* fn, const Ref& orig) {
    Ref json = peek(o.ns.get(), "json");
    return same(json, o.json) && same(peek_attr(json, fn), orig);
}
bool open_genuine(const Originals& o) { return same(peek(o.ns.get(), "open"), o.open); }

bool encrypt_genuine(const Originals& o) {
    Ref io = peek(o.ns.get(), "io");
    return same(io, o.io) && same(peek_attr(io, "BytesIO"), o.BytesIO) && cipher_genuine(o) && b64e_genuine(o) &&
           open_genuine(o) && json_genuine(o, "dump", o.json_dump);
}
bool decrypt_genuine(const Originals& o) { return cipher_genuine(o) && b64d_genuine(o); }
bool load_genuine(const Originals& o) { return open_genuine(o) && json_genuine(o, "load", o.json_load); }

// The file system path of a str, bytes or pathlib path (empty for any other object, or one
// that open() would refuse).
Ref fs_path(const Ref& path) {
    PyObject* p = path.get();
    bool plain = PyUnicode_CheckExact(p) || PyBytes_CheckExact(p);
    if (!plain) {
        Ref pathlib = Ref::steal(PyImport_GetModule(str("pathlib").get()));
        if (!pathlib) {
            PyErr_Clear();
            return {};
        }
        Ref posix = peek_attr(pathlib, "PosixPath");
        if (!posix || (PyObject*)Py_TYPE(p) != posix.get()) return {};
    }
    PyObject* out = nullptr;
    if (!PyUnicode_FSConverter(p, &out)) {
        PyErr_Clear();
        return {};
    }
    Ref bytes = Ref::steal(out);
    if (PyBytes_GET_SIZE(bytes.get()) == 0) return {};
    return bytes;
}

// Runs f (which must not touch the interpreter) with the GIL released.
template <class F>
auto nogil(F&& f) {
    PyThreadState* ts = PyEval_SaveThread();
    auto r = f();
    PyEval_RestoreThread(ts);
    return r;
}

void check_signals() {
    if (PyErr_CheckSignals() < 0) throw PyErrOccurred();
}

Ref memview(void* p, size_t n, bool writable) {
    return Ref::take(PyMemoryView_FromMemory(static_cast<char*>(p), (Py_ssize_t)n, writable ? PyBUF_WRITE : PyBUF_READ));
}

// A speculative AES.new: its error, if any, is kept to be raised once the steps the literal
// path runs before it have succeeded. Errors that are not Exceptions propagate.
Ref speculative_gcm(const Scope& g, const Ref& key, const Ref& nonce, Ref& error) {
    try {
        return aes_gcm(g, key, nonce);
    } catch (const PyErrOccurred&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        error = fetch_error();
        return {};
    }
}

// Stage sizes: plaintext chunks of 768 KiB (a multiple of 3 and of 16), 1 MiB of base64 each.
constexpr size_t kPlainChunk = 768 * 1024;
constexpr size_t kTextChunk = kPlainChunk / 3 * 4;

// ---------------------------------------------------------------------------------------
// Decryption: base64 decoded straight into the result bytes on the worker, which the
// cipher then decrypts in place, chunk by chunk, on the calling thread.

// Where the base64 text comes from: memory, or a file region read chunk by chunk.
struct TextSource {
    const char* mem = nullptr;
    int fd = -1;
    off_t offset = 0;
    size_t len = 0;
};

// Decodes and decrypts `src` into `out` (decoded_size bytes). `cipher` may be empty (its
// creation failed): the text is then decoded only. False when the text is not canonical
// base64 or cannot be read, with `out` left partly written.
bool decode_and_decrypt(const TextSource& src, PyObject* out, const Ref& cipher) {
    uint8_t* dst = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out));
    const size_t out_len = (size_t)PyBytes_GET_SIZE(out);
    const size_t chunks = (src.len + kTextChunk - 1) / kTextChunk;
    if (chunks == 0) return true;
    Ref decrypt = cipher ? getattr(cipher.get(), "decrypt") : Ref();
    Ref output_kw = str("output");

    pkgio::Progress decoded;
    std::atomic<bool> bad{false};
    std::optional<pkgio::ReadBuffer> buf;
    if (!src.mem) buf.emplace(std::min(src.len, kTextChunk));
    auto job = [&] {
        for (size_t k = 0; k < chunks && !decoded.stopped(); ++k) {
            size_t off = k * kTextChunk, n = std::min(kTextChunk, src.len - off);
            const off_t at = src.offset + off_t(off);
            const char* text = src.mem ? src.mem + off : buf->at(at);
            bool ok = src.mem || pkgio::pread_full(src.fd, buf->at(at), n, at);
            ok = ok && sw::b64::decode(text, n, dst + k * kPlainChunk, k + 1 == chunks);
            if (!ok) {
                bad = true;
                decoded.stop();
                return;
            }
            decoded.publish(k + 1);
        }
    };
    struct Joiner {  // the worker stops and is joined however this function ends
        pkgio::Progress& p;
        pkgio::Worker w;
        ~Joiner() {
            p.stop();
            w.join();
        }
    } worker{decoded, pkgio::Worker(job)};

    for (size_t k = 0; k < chunks; ++k) {
        size_t have = nogil([&] { return decoded.wait_for(k + 1); });
        if (bad || have < k + 1) break;
        check_signals();
        if (!decrypt) continue;
        size_t off = k * kPlainChunk, n = std::min(kPlainChunk, out_len - off);
        Ref mv = memview(dst + off, n, true);
        PyObject* args[] = {mv.get(), mv.get()};
        Ref kwnames = tuple({output_kw});
        Ref r = Ref::take(PyObject_Vectorcall(decrypt.get(), args, 1, kwnames.get()));
    }
    return !bad;
}

// decrypt_package_to_memory with the ciphertext decoded natively when it is canonical text.
Ref native_decrypt(const Scope& g, const Ref& package, const Ref& key) {
    Ref nonce = call(g("b64d"), {getitem(package.get(), "nonce")});
    Ref tag = call(g("b64d"), {getitem(package.get(), "tag")});
    Ref ct_text = getitem(package.get(), "ciphertext");
    PyObject* t = ct_text.get();
    long long size = -1;
    if (PyUnicode_CheckExact(t) && PyUnicode_IS_ASCII(t)) {
        size = sw::b64::decoded_size((size_t)PyUnicode_GET_LENGTH(t), (const char*)PyUnicode_1BYTE_DATA(t));
    }
    if (size >= 0) {
        Ref out = Ref::take(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)size));
        pkgio::advise_huge(PyBytes_AS_STRING(out.get()), (size_t)size);
        pkgio::Prefaulter prefault(PyBytes_AS_STRING(out.get()), (size_t)size);
        Ref aes_error;
        Ref cipher = speculative_gcm(g, key, nonce, aes_error);
        TextSource src;
        src.mem = (const char*)PyUnicode_1BYTE_DATA(t);
        src.len = (size_t)PyUnicode_GET_LENGTH(t);
        if (decode_and_decrypt(src, out.get(), cipher)) {
            if (aes_error) {
                restore_error(std::move(aes_error));
                throw PyErrOccurred();
            }
            call_method(cipher.get(), "verify", {tag});
            return out;
        }
    }
    // Not canonical base64: the library's own decoder decides, and the rest is literal.
    Ref ciphertext = call(g("b64d"), {ct_text});
    Ref cipher = aes_gcm(g, key, nonce);
    return call_method(cipher.get(), "decrypt_and_verify", {ciphertext, tag});
}

// Canonical base64 of a short member, decoded; empty when not canonical.
Ref decode_short(const std::string& text) {
    long long n = sw::b64::decoded_size(text.size(), text.data());
    if (n < 0) return {};
    Ref out = Ref::take(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)n));
    if (!sw::b64::decode(text.data(), text.size(), reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out.get())), true))
        return {};
    return out;
}

// Opens the package file at `path` and reads its one-line layout; false for a path or a
// file the native reader does not take (the caller then leaves it to the library).
bool open_layout(const Ref& path, pkgio::Input& in, pkgio::Layout& lay) {
    Ref fs = fs_path(path);
    if (!fs) return false;
    return nogil([&] { return in.open(PyBytes_AS_STRING(fs.get())) && pkgio::read_layout(in, lay); });
}

// A package file open in the one-line layout, its nonce and tag decoded and the size its
// ciphertext text decodes to.
struct NativePackage {
    pkgio::Input in;
    pkgio::Layout lay;
    Ref nonce, tag;
    long long size = -1;
};

// Opens the package file at `path` for the native decryption while load_package_from_file
// and decrypt_package_to_memory would take their native paths; false for a file those
// leave to the library (not the layout, members not canonical base64, unreadable).
bool open_native_package(const Originals& o, const Ref& path, NativePackage& p) {
    if (!load_genuine(o) || !decrypt_genuine(o) || !open_layout(path, p.in, p.lay)) return false;
    p.nonce = decode_short(p.lay.nonce);
    p.tag = decode_short(p.lay.tag);
    if (!p.nonce || !p.tag || p.lay.ct_len % 4) return false;
    // Every quad but the last decodes to 3 bytes; the last one's padding says the rest.
    p.size = 0;
    if (p.lay.ct_len == 0) return true;
    char last[4];
    if (!pkgio::pread_full(p.in.fd, last, 4, p.lay.ct_offset + off_t(p.lay.ct_len) - 4)) return false;
    p.size = (long long)(p.lay.ct_len / 4 - 1) * 3 + sw::b64::decoded_size(4, last);
    return true;
}

// decrypt_package_to_memory(load_package_from_file(path), key) straight from the file.
// Empty: the file is not in the one-line layout with canonical base64 (or cannot be read).
Ref native_decrypt_file(const Originals& o, const Ref& path, const Ref& key) {
    NativePackage pkg;
    if (!open_native_package(o, path, pkg)) return {};
    const long long size = pkg.size;
    Ref out = Ref::take(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)size));
    pkgio::advise_huge(PyBytes_AS_STRING(out.get()), (size_t)size);
    pkgio::Prefaulter prefault(PyBytes_AS_STRING(out.get()), (size_t)size);
    Scope g{o.ns.get()};
    Ref aes_error;
    Ref cipher = speculative_gcm(g, key, pkg.nonce, aes_error);
    TextSource src;
    src.fd = pkg.in.fd;
    src.offset = pkg.lay.ct_offset;
    src.len = pkg.lay.ct_len;
    if (!decode_and_decrypt(src, out.get(), cipher)) return {};
    if (aes_error) {
        restore_error(std::move(aes_error));
        throw PyErrOccurred();
    }
    call_method(cipher.get(), "verify", {pkg.tag});
    return out;
}

// Decrypts the layout's ciphertext from in_fd (`size` bytes once decoded) into out_fd
// through a few chunk-sized slots: a worker reads and decodes, the calling thread decrypts
// in place, another worker writes. False when the text is not canonical base64 or a read or
// write fails; the tag is left to the caller.
bool stream_decrypt(int in_fd, const pkgio::Layout& lay, size_t size, const Ref& cipher, int out_fd) {
    const size_t chunks = (lay.ct_len + kTextChunk - 1) / kTextChunk;
    if (chunks == 0) return true;
    const size_t slots = 4;
    pkgio::ReadBuffer text(std::min(lay.ct_len, kTextChunk));
    pkgio::ReadBuffer plain(std::min(chunks, slots) * kPlainChunk);
    auto slot = [&](size_t k) { return reinterpret_cast<uint8_t*>(plain.data()) + (k % slots) * kPlainChunk; };
    auto plain_len = [&](size_t k) { return std::min(kPlainChunk, size - k * kPlainChunk); };

    pkgio::Progress decoded, decrypted, written;
    std::atomic<bool> failed{false};
    auto fail = [&] {
        failed = true;
        decoded.stop();
        decrypted.stop();
        written.stop();
    };
    auto reader = [&] {
        for (size_t k = 0; k < chunks; ++k) {
            if (k >= slots && written.wait_for(k - slots + 1) < k - slots + 1) return;  // stopped
            size_t off = k * kTextChunk, n = std::min(kTextChunk, lay.ct_len - off);
            off_t at = lay.ct_offset + off_t(off);
            if (!pkgio::pread_full(in_fd, text.at(at), n, at) || !sw::b64::decode(text.at(at), n, slot(k), k + 1 == chunks))
                return fail();
            decoded.publish(k + 1);
        }
    };
    auto writer = [&] {
        for (size_t k = 0; k < chunks; ++k) {
            if (decrypted.wait_for(k + 1) < k + 1) return;
            if (!pkgio::write_full(out_fd, slot(k), plain_len(k))) return fail();
            written.publish(k + 1);
        }
    };
    {
        struct Joiner {  // both workers stop and are joined however this block ends
            pkgio::Progress *a, *b, *c;
            pkgio::Worker r, w;
            ~Joiner() {
                a->stop();
                b->stop();
                c->stop();
                r.join();
                w.join();
            }
        } workers{&decoded, &decrypted, &written, pkgio::Worker(reader), pkgio::Worker(writer)};
        Ref decrypt = getattr(cipher.get(), "decrypt");
        Ref kwnames = tuple({str("output")});
        for (size_t k = 0; k < chunks; ++k) {
            size_t have = nogil([&] { return decoded.wait_for(k + 1); });
            if (failed || have < k + 1) break;
            check_signals();
            Ref mv = memview(slot(k), plain_len(k), true);
            PyObject* args[] = {mv.get(), mv.get()};
            Ref r = Ref::take(PyObject_Vectorcall(decrypt.get(), args, 1, kwnames.get()));
            decrypted.publish(k + 1);
        }
        if (!failed) nogil([&] { return written.wait_for(chunks); });
    }
    return !failed && written.value() == chunks;
}

// native_decrypt_file with the plaintext written to `output` through an atomic output
// instead of returned, for a caller that would only write it there: the plaintext never
// sits in memory whole, and the output replaces the target only once the tag verified.
// Returns the plaintext's size; -2 with the error set when the tag does not verify (the
// output untouched); or -1 when the output is untouched and the caller must take its usual
// steps (the file is not in the native layout, the output is written in place, or anything
// else failed: those steps then raise what they raise).
long long native_decrypt_file_to(const Originals& o, const Ref& path, const Ref& key, const Ref& output) {
    NativePackage pkg;
    if (!open_native_package(o, path, pkg)) return -1;
    try {
        Scope g{o.ns.get()};
        Ref cipher = aes_gcm(g, key, pkg.nonce);
        AtomicOutput out(output, OutputKind::ordinary);
        if (out.fd() < 0) return -1;
        if (!stream_decrypt(pkg.in.fd, pkg.lay, (size_t)pkg.size, cipher, out.fd())) return -1;
        Ref verified = Ref::steal(PyObject_CallMethod(cipher.get(), "verify", "(O)", pkg.tag.get()));
        if (!verified) {
            // The very error decrypting in memory ends with: the caller reports it (the
            // temporary file is removed, the pending error kept).
            if (PyErr_ExceptionMatches(PyExc_Exception)) return -2;
            throw PyErrOccurred();
        }
        out.commit();
        return pkg.size;
    } catch (const PyErrOccurred&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return -1;
    }
}

// load_package_from_file: the ciphertext read straight into its str.
Ref native_load(const Ref& path) {
    pkgio::Input in;
    pkgio::Layout lay;
    if (!open_layout(path, in, lay)) return {};
    Ref ct = Ref::take(PyUnicode_New((Py_ssize_t)lay.ct_len, 127));
    char* dst = (char*)PyUnicode_1BYTE_DATA(ct.get());
    pkgio::advise_huge(dst, lay.ct_len);
    pkgio::Prefaulter prefault(dst, lay.ct_len);
    pkgio::ReadBuffer bounce(std::min(lay.ct_len, kTextChunk));
    bool ok = nogil([&] {
        for (size_t off = 0; off < lay.ct_len; off += kTextChunk) {
            size_t n = std::min(kTextChunk, lay.ct_len - off);
            if (!pkgio::pread_aligned(in.fd, dst + off, n, lay.ct_offset + off_t(off), bounce, kTextChunk) ||
                !all_plain_json(dst + off, n))
                return false;
        }
        return true;
    });
    if (!ok) return {};
    return dict({{"version", integer(1)}, {"cipher", str("AES-GCM")}, {"nonce", str(lay.nonce)},
                 {"tag", str(lay.tag)}, {"ciphertext", ct}});
}

// ---------------------------------------------------------------------------------------
// Encryption: the calling thread reads and encrypts chunks in place; the worker writes
// their base64 into the package's ciphertext str and that text to the output file, whose
// tag (24 characters at a fixed offset) is written once known.

// Whether the output is given (a truth test without side effects), or -1 for an object the
// native path leaves alone.
int output_wanted(const Ref& output) {
    PyObject* p = output.get();
    if (p == Py_None) return 0;
    if (PyUnicode_CheckExact(p)) return PyUnicode_GET_LENGTH(p) > 0;
    if (PyBytes_CheckExact(p)) return PyBytes_GET_SIZE(p) > 0;
    return fs_path(output) ? 1 : -1;
}

// Empty: the literal path runs from the start (only possible before the input is read).
// Without `keep_text` (for a caller that discards the package map) the package file is
// written from a small buffer and None is returned; that mode takes only a file path in and
// a package file out, and is empty for anything else.
Ref native_encrypt(const Originals& o, const Scope& g, const Ref& input, const Ref& output, const Ref& key,
                   bool keep_text = true) {
    int want_out = output_wanted(output);
    Ref data;
    pkgio::Input in;
    if (!keep_text && want_out != 1) return {};
    if (require_ok(PyObject_IsInstance(input.get(), o.BytesIO.get()))) {
        if (!keep_text) return {};
        data = call_method(input.get(), "read");
        if (!PyBytes_CheckExact(data.get()) || want_out < 0) return literal_seal(g, data, output, key);
    } else {
        if (want_out < 0) return {};
        Ref fs = fs_path(input);
        if (!fs || !nogil([&] { return in.open(PyBytes_AS_STRING(fs.get())); })) return {};
    }
    auto decline = [&]() -> Ref { return data ? literal_seal(g, data, output, key) : Ref(); };

    Ref cipher = aes_gcm(g, key, {});
    Ref nonce_text = call(g("b64e"), {getattr(cipher.get(), "nonce")});
    if (!PyUnicode_CheckExact(nonce_text.get()) || !PyUnicode_IS_ASCII(nonce_text.get())) return decline();
    const size_t n = data ? (size_t)PyBytes_GET_SIZE(data.get()) : (size_t)in.size;
    const size_t text_len = sw::b64::encoded_size(n);
    Ref ct_text;
    std::optional<pkgio::ReadBuffer> text_buf;  // without keep_text: one chunk's text at a time
    char* text = nullptr;
    if (keep_text) {
        ct_text = Ref::take(PyUnicode_New((Py_ssize_t)text_len, 127));
        text = (char*)PyUnicode_1BYTE_DATA(ct_text.get());
        pkgio::advise_huge(text, text_len);
    } else {
        text_buf.emplace(std::min(text_len, kTextChunk));
    }
    pkgio::Prefaulter prefault(text, keep_text ? text_len : 0);

    // The same atomic output as the literal path's: it raises what that path would raise.
    std::optional<AtomicOutput> out;
    std::string head;
    off_t tag_at = 0;
    if (want_out) {
        out.emplace(output, OutputKind::ordinary);
        if (out->fd() < 0) return decline();  // a target written in place: the literal path
        head = std::string(pkgio::kHead) + to_string(nonce_text.get()) + pkgio::kMid;
        tag_at = off_t(head.size());
        head += std::string(24, 'A') + pkgio::kTail;
        if (!nogil([&] { return pkgio::write_full(out->fd(), head.data(), head.size()); })) return decline();
    }

    const size_t chunks = (n + kPlainChunk - 1) / kPlainChunk;
    const size_t slots = 4;
    pkgio::ReadBuffer slot_buf(std::min(chunks, slots) * kPlainChunk);  // chunks start at page offsets
    uint8_t* const slot_mem = reinterpret_cast<uint8_t*>(slot_buf.data());
    pkgio::Progress filled, drained;
    std::atomic<bool> write_failed{false};
    const int out_fd = want_out ? out->fd() : -1;
    auto job = [&] {
        for (size_t k = 0; k < chunks; ++k) {
            if (filled.wait_for(k + 1) < k + 1) return;  // stopped
            size_t len = std::min(kPlainChunk, n - k * kPlainChunk);
            char* dst = text ? text + k * kTextChunk : text_buf->data();
            sw::b64::encode(&slot_mem[(k % slots) * kPlainChunk], len, dst);
            if (out_fd >= 0 && !write_failed && !pkgio::write_full(out_fd, dst, sw::b64::encoded_size(len)))
                write_failed = true;
            drained.publish(k + 1);
        }
    };
    bool read_ok = true;
    {
        struct Joiner {
            pkgio::Progress& a;
            pkgio::Progress& b;
            pkgio::Worker w;
            ~Joiner() {
                a.stop();
                b.stop();
                w.join();
            }
        } worker{filled, drained, pkgio::Worker(job)};
        Ref encrypt = getattr(cipher.get(), "encrypt");
        Ref kwnames = tuple({str("output")});
        const char* src = data ? PyBytes_AS_STRING(data.get()) : nullptr;
        // The file is read chunk by chunk into the slot the cipher then works in place on
        // (read, not mapped: a file another process truncates meanwhile gives a short read,
        // which hands the work to the literal path, where a mapping would give SIGBUS).
        for (size_t k = 0; k < chunks; ++k) {
            if (k >= slots) nogil([&] { return drained.wait_for(k - slots + 1); });
            check_signals();
            size_t len = std::min(kPlainChunk, n - k * kPlainChunk);
            uint8_t* slot = &slot_mem[(k % slots) * kPlainChunk];
            const uint8_t* plain = src ? reinterpret_cast<const uint8_t*>(src) + k * kPlainChunk : slot;
            if (!src && !nogil([&] { return pkgio::read_full(in.fd, slot, len); })) {
                read_ok = false;
                break;
            }
            Ref out_mv = memview(slot, len, true);
            Ref in_mv = plain == slot ? out_mv : memview(const_cast<uint8_t*>(plain), len, false);
            PyObject* args[] = {in_mv.get(), out_mv.get()};
            Ref r = Ref::take(PyObject_Vectorcall(encrypt.get(), args, 1, kwnames.get()));
            filled.publish(k + 1);
        }
        if (read_ok && chunks) nogil([&] { return drained.wait_for(chunks); });
    }
    if (!read_ok) return decline();
    if (!data) {  // the whole file was read: it has not grown since
        char extra;
        if (nogil([&] { return ::read(in.fd, &extra, 1); }) != 0) return decline();
    }
    Ref tag_text = call(g("b64e"), {call_method(cipher.get(), "digest")});
    if (want_out) {
        if (write_failed || !PyUnicode_CheckExact(tag_text.get()) || PyUnicode_GET_LENGTH(tag_text.get()) != 24 ||
            !PyUnicode_IS_ASCII(tag_text.get()))
            return decline();
        const char* tag = (const char*)PyUnicode_1BYTE_DATA(tag_text.get());
        bool done = nogil([&] {
            return pkgio::pwrite_full(out->fd(), tag, 24, tag_at) &&
                   pkgio::write_full(out->fd(), pkgio::kEnd, std::strlen(pkgio::kEnd));
        });
        if (!done) return decline();
        out->commit();
    }
    if (!keep_text) return none();
    return dict({{"version", integer(1)}, {"cipher", str("AES-GCM")}, {"nonce", nonce_text}, {"tag", tag_text},
                 {"ciphertext", ct_text}});
}

// ---------------------------------------------------------------------------------------
// The operations.

Scope scope_of(const Originals& o) {
    if (!o.ns) raise(PyExc_RuntimeError, "sealwick.encryption used after it was cleared");
    return Scope{o.ns.get()};
}

Ref encrypt_file_to_package(Originals& o, const Ref& input_path, const Ref& output_path, const Ref& master_key) {
    Scope g = scope_of(o);
    if (encrypt_genuine(o)) {
        Ref r = native_encrypt(o, g, input_path, output_path, master_key);
        if (r) return r;
    }
    return literal_seal(g, literal_read(g, input_path), output_path, master_key);
}

Ref decrypt_package_to_memory(Originals& o, const Ref& package, const Ref& master_key) {
    Scope g = scope_of(o);
    if (decrypt_genuine(o)) return native_decrypt(g, package, master_key);
    return literal_decrypt(g, package, master_key);
}

Ref load_package_from_file(Originals& o, const Ref& path) {
    Scope g = scope_of(o);
    if (load_genuine(o)) {
        Ref r = native_load(path);
        if (r) return r;
    }
    return literal_load(g, path);
}

// Whether `cls` is o's FileEncryptor with its own load and decryption methods.
bool decrypt_methods_genuine(const Originals& o, PyObject* cls) {
    if (!cls || cls != o.cls.get()) return false;
    Ref c = Ref::borrow(cls);
    return same(peek_attr(c, "load_package_from_file"), o.load_fn) &&
           same(peek_attr(c, "decrypt_package_to_memory"), o.decrypt_fn);
}

// The package file's plaintext by the native path when `cls` is o's FileEncryptor with its
// own methods, else empty.
Ref fused_decrypt(const Originals& o, PyObject* cls, const Ref& path, const Ref& key) {
    if (!decrypt_methods_genuine(o, cls)) return {};
    return native_decrypt_file(o, path, key);
}

// The module state a FileEncryptor class belongs to, or null for any other object.
Originals* originals_of(PyObject* cls) {
    for (Originals* o : registry())
        if (o->cls && o->cls.get() == cls) return o;
    return nullptr;
}

Ref decrypt_file_with_keyfile(Originals& o, const Ref& encrypted_path, const Ref& keyfile_content,
                              const Ref& password, const Ref& return_bytes_io, const Ref& master_key_content,
                              const Ref& master_key_file) {
    Scope g = scope_of(o);
    Ref master_key = choose_master_key(
        g, master_key_content, master_key_file, [&] { return call(g.attr("json", "loads"), {keyfile_content}); },
        password);
    Ref plain = fused_decrypt(o, peek(g.ns, "FileEncryptor").get(), encrypted_path, master_key);
    if (!plain) {
        Ref pkg = call(g.attr("FileEncryptor", "load_package_from_file"), {encrypted_path});
        plain = call(g.attr("FileEncryptor", "decrypt_package_to_memory"), {pkg, master_key});
    }
    if (truthy(return_bytes_io.get())) return call(g.attr("io", "BytesIO"), {plain});
    return plain;
}

}  // namespace

Ref decrypt_package_file(PyObject* file_encryptor, const Ref& path, const Ref& key) {
    Originals* o = originals_of(file_encryptor);
    return o ? fused_decrypt(*o, file_encryptor, path, key) : Ref();
}

long long decrypt_package_file_to(PyObject* file_encryptor, const Ref& path, const Ref& key, const Ref& output,
                                  PyObject* open) {
    Originals* o = originals_of(file_encryptor);
    if (!o || !open || open != o->open.get() || !decrypt_methods_genuine(*o, file_encryptor)) return -1;
    return native_decrypt_file_to(*o, path, key, output);
}

bool encrypt_package_file(PyObject* file_encryptor, const Ref& input, const Ref& output, const Ref& key) {
    Originals* o = originals_of(file_encryptor);
    if (!o || !same(peek_attr(Ref::borrow(file_encryptor), "encrypt_file_to_package"), o->encrypt_fn) ||
        !encrypt_genuine(*o))
        return false;
    return bool(native_encrypt(*o, scope_of(*o), input, output, key, false));
}

void encryption_body(PyObject* ns) {
    bind_import(ns, "json");
    bind_from(ns, "typing", {"Dict", "Any", "Optional"});
    bind_import(ns, "io");
    bind_from(ns, "Crypto.Cipher", {"AES"});
    bind_from(ns, "utilities", {"b64e", "b64d"}, 1);
    bind_from(ns, "keymanager", {"KeyInfo", "KeyManager"}, 1);

    Ref str_t = global(ns, "str"), bytes_t = global(ns, "bytes"), bool_t = global(ns, "bool");
    Ref stream_or_path = Ref::take(PyNumber_Or(str_t.get(), getattr(global(ns, "io").get(), "BytesIO").get()));
    Ref package_t = getitem(global(ns, "Dict").get(), tuple({str_t, global(ns, "Any")}));
    Ref opt_str = getitem(global(ns, "Optional").get(), str_t);

    auto state = make_box<Originals>();
    Originals& o = state.get();
    o.ns = Ref::borrow(ns);
    o.AES = global(ns, "AES");
    o.AES_new = getattr(o.AES.get(), "new");
    o.MODE_GCM = getattr(o.AES.get(), "MODE_GCM");
    o.b64e = global(ns, "b64e");
    o.b64d = global(ns, "b64d");
    o.utilities_ns = getattr(o.b64e.get(), "__globals__");
    o.base64 = global(o.utilities_ns.get(), "base64");
    o.b64encode = getattr(o.base64.get(), "b64encode");
    o.b64decode = getattr(o.base64.get(), "b64decode");
    o.json = global(ns, "json");
    o.json_dump = getattr(o.json.get(), "dump");
    o.json_load = getattr(o.json.get(), "load");
    o.io = global(ns, "io");
    o.BytesIO = getattr(o.io.get(), "BytesIO");
    o.open = global(ns, "open");

    ClassDef cls(ns, "FileEncryptor");
    cls.doc(kFileEncryptorDoc)
        .def_static("encrypt_file_to_package", state, encrypt_file_to_package, arg("input_path", stream_or_path),
                    arg("output_path", str_t), arg("master_key", bytes_t))
        .def_static("decrypt_package_to_memory", state, decrypt_package_to_memory, arg("package", package_t),
                    arg("master_key", bytes_t), returns(bytes_t))
        .def_static("load_package_from_file", state, load_package_from_file, arg("path", str_t), returns(package_t))
        .def_static("decrypt_file_with_keyfile", state, decrypt_file_with_keyfile, doc(kDecryptWithKeyfileDoc),
                    arg("encrypted_path", str_t), arg("keyfile_content", opt_str) = none(),
                    arg("password", opt_str) = none(), arg("return_bytes_io", bool_t) = boolean(false),
                    arg("master_key_content", opt_str) = none(), arg("master_key_file", opt_str) = none(),
                    returns(bytes_t));
    Ref made = cls.make();
    o.cls = made;
    o.encrypt_fn = getattr(made.get(), "encrypt_file_to_package");
    o.decrypt_fn = getattr(made.get(), "decrypt_package_to_memory");
    o.load_fn = getattr(made.get(), "load_package_from_file");
    set(ns, "FileEncryptor", made);
}

}  // namespace sealwick
