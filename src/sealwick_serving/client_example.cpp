// Module sealwick_serving.client_example (placeholder until it is written).
#include "sealwick_serving/modules.hpp"

namespace sealwick_serving {
void client_example_body(PyObject*) {}
}  // namespace sealwick_serving
