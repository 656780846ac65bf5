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

}  // namespace sealwick
