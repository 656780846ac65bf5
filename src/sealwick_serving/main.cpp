// Module sealwick_serving.main (placeholder until it is written).
#include "sealwick_serving/modules.hpp"

namespace sealwick_serving {
void main_body(PyObject*) {}
}  // namespace sealwick_serving
