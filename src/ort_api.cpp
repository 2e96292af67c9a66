/*
 * Fetches the onnxruntime C API table once at the fixed level kApiLevel and reports the loaded
 * runtime's version string.
 */
#include "ort_api.h"

namespace corvane::ort_api {

static_assert(kApiLevel <= ORT_API_VERSION, "the onnxruntime headers are older than the runtime level we use");

const OrtApi* api() {
    static const OrtApi* const table = OrtGetApiBase()->GetApi(kApiLevel);
    return table;
}

const char* runtime_version() { return OrtGetApiBase()->GetVersionString(); }

}  // namespace corvane::ort_api
