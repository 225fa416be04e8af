// The payload table of the worker fuzz targets: two small files whose contents
// the targets know ("input\n" and "enterprise\n").
#include "installer/worker/Worker.h"

namespace vexora {

const std::array<PayloadFile, 2> payloadFiles = {{
    {"fuzz-input_1.0_amd64.deb", "7d3f9b6284c6f36e77b425cac882e8fbbcc97a4727ec20790853076d0f463453",
     6},
    {"fuzz-enterprise_1.0_amd64.deb",
     "9c169fe900ff79790395784287bfa82f0dc0059375a34a2881b9b745c8efd42e", 11},
}};

}  // namespace vexora
