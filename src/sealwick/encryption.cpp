// Module sealwick.encryption (placeholder until it is written).
#include "sealwick/modules.hpp"

namespace sealwick {
void encryption_body(PyObject*) {}
}  // namespace sealwick
