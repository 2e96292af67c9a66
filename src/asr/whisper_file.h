#pragma once

#include <filesystem>

#include "util/result.h"

// whisper.cpp trusts the model file it is given: a damaged header can make ggml abort the whole
// process instead of returning an error. Every file is checked here before it is handed over.
namespace corvane::asr::whisper {

// Walks the file's structure as whisper.cpp reads it (magic, header values, mel filters,
// vocabulary, tensor headers) and refuses what whisper.cpp would assert or read out of bounds
// on: a wrong magic, header values out of range, an unknown weight or tensor type, sizes that
// do not fit the file. Reads only the headers, never the weights. The error names the file and
// the problem.
util::Result<void> check_model_file(const std::filesystem::path& path);

}  // namespace corvane::asr::whisper
