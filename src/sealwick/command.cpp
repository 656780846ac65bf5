// Module sealwick.command (placeholder until it is written).
#include "runtime/util.hpp"
#include "sealwick/modules.hpp"

namespace sealwick {
void command_body(PyObject* ns) {
    for (const char* n : {"generate_keyfile", "encrypt_file", "decrypt_file"}) sw::set(ns, n, sw::none());
}
}  // namespace sealwick
