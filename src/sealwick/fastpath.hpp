// The native path of decrypting a package file, for the command module.
#pragma once
#include <Python.h>

#include "runtime/object.hpp"

namespace sealwick {

// FileEncryptor.decrypt_package_to_memory(FileEncryptor.load_package_from_file(path), key),
// computed natively when `file_encryptor` is this interpreter's FileEncryptor class with its
// own methods, and the names those methods use are still the originals. An empty Ref means
// the caller makes the two calls itself (nothing it could observe has been done); an error
// raised here is one the decryption step raises (the file itself read as a package).
sw::Ref decrypt_package_file(PyObject* file_encryptor, const sw::Ref& path, const sw::Ref& key);

// The same plaintext written to `output` as `with open(output, "wb") as f: f.write(...)`
// through an atomic output would write it, when `file_encryptor` qualifies as above and
// `open` is the built-in open; the plaintext is streamed, never held whole. Returns its
// size; -2 with the error set when the package fails authentication (the error decrypting
// it in memory raises; the output untouched); or -1 when nothing observable has been done
// and the caller takes its usual steps (which then raise whatever they raise).
long long decrypt_package_file_to(PyObject* file_encryptor, const sw::Ref& path, const sw::Ref& key,
                                  const sw::Ref& output, PyObject* open);

// file_encryptor.encrypt_file_to_package(input, output, key) for a caller that discards
// the package map: true when done natively (the package file written from a small buffer,
// the map never built), false when nothing has been done and the caller makes the call.
// Errors are those the call raises.
bool encrypt_package_file(PyObject* file_encryptor, const sw::Ref& input, const sw::Ref& output,
                          const sw::Ref& key);

}  // namespace sealwick
