// Module sealwick.keymanager (placeholder until it is written).
#include "sealwick/modules.hpp"

namespace sealwick {
void keymanager_body(PyObject*) {}
}  // namespace sealwick
