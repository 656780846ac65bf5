// Module sealwick.cli (placeholder until it is written).
#include "sealwick/modules.hpp"

namespace sealwick {
void cli_body(PyObject*) {}
}  // namespace sealwick
