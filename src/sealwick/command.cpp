// Module sealwick.command (placeholder until it is written).
#include "sealwick/modules.hpp"

namespace sealwick {
void command_body(PyObject*) {}
}  // namespace sealwick
