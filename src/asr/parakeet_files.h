#pragma once

#include <filesystem>

#include "util/result.h"

// sherpa-onnx ends the whole process (it calls exit) when a Parakeet file it reads has a damaged
// part it does not expect: encoder metadata that is missing or negative, a tokens line it cannot
// read, a repeated token. These checks refuse such files before the recogniser is created.
namespace corvane::asr::parakeet {

// The encoder must be an ONNX model (its top-level structure readable) whose metadata holds the
// non-negative numbers sherpa-onnx reads from a NeMo transducer. A file of no bytes is left to
// sherpa-onnx, which refuses it with an error of its own.
util::Result<void> check_encoder(const std::filesystem::path& path);

// Every line of the tokens file must be a symbol and a non-negative id (or an id alone, the
// space symbol), each symbol once. An empty file is left to sherpa-onnx.
util::Result<void> check_tokens(const std::filesystem::path& path);

}  // namespace corvane::asr::parakeet
