#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>

namespace corvane::ort_api {

// The onnxruntime that ships with sherpa-onnx is 1.28 (API level 28) while the headers we compile
// against declare level 29, so the API table is always requested for level 28: asking for the
// headers' own level would return nothing, and the functions added in 29 must never be called.
inline constexpr uint32_t kApiLevel = 28;

// The process's onnxruntime C API at level 28; null when the loaded runtime is older.
const OrtApi* api();

// The runtime's own version string ("1.28.2").
const char* runtime_version();

}  // namespace corvane::ort_api
