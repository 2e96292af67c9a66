# The native speech, voice-activity and language-model libraries, taken from the dependency cache
# that scripts/build-deps fills (CORVANE_DEPS_DIR), as imported targets:
#
#   corvane::whisper      whisper.cpp      #include <whisper/whisper.h>
#   corvane::llama        llama.cpp        #include <llama/llama.h>, <llama/gguf.h>
#   corvane::onnxruntime  onnxruntime      #include <onnxruntime_c_api.h>   (API 29 headers, 1.28 runtime)
#   corvane::sherpa_onnx  sherpa-onnx C API (declarations of our own: src/asr/sherpa_onnx_api.h)
#   corvane::breakpad     Breakpad's Linux client (static)   #include <client/linux/handler/exception_handler.h>
#
# The shared libraries are copied into <build>/lib; every executable finds them through an
# RPATH relative to itself ($ORIGIN/lib for the program, $ORIGIN/../lib for tests and benchmarks).
include_guard(GLOBAL)

set(CORVANE_DEPS_DIR "" CACHE PATH "Dependency cache filled by scripts/build-deps")
if(NOT EXISTS "${CORVANE_DEPS_DIR}/.complete")
  message(FATAL_ERROR "No complete dependency cache at '${CORVANE_DEPS_DIR}'. Run scripts/setup, "
    "or configure with -DCORVANE_DEPS_DIR=$(bash -c 'source scripts/common.sh; echo $DEPS_DIR').")
endif()

# Compile lines reach the cache's headers through a link in the build tree (<build>/deps), never by
# the cache entry's own path: that path holds the entry's key, which changes with any change of the
# dependency recipe, and in the compiler cache's key it would make every file that includes a
# dependency's header miss, unchanged headers or not. Relative to the build tree (the compiler
# cache's base folder holds it) the link's path is the same in every tree and every checkout. One
# link per tree: checkouts on different entries never see each other's headers.
set(CORVANE_DEPS_LINK "${CMAKE_BINARY_DIR}/deps")
file(CREATE_LINK "${CORVANE_DEPS_DIR}" "${CORVANE_DEPS_LINK}" SYMBOLIC)

set(CORVANE_RUNTIME_LIB_DIR "${CMAKE_BINARY_DIR}/lib")
file(MAKE_DIRECTORY "${CORVANE_RUNTIME_LIB_DIR}")

# Build-tree RPATHs become $ORIGIN-relative, so build/ can be moved and no absolute path leaks.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

function(corvane_import_library target file)
  file(COPY_FILE "${CORVANE_DEPS_DIR}/lib/${file}" "${CORVANE_RUNTIME_LIB_DIR}/${file}"
    ONLY_IF_DIFFERENT)
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION "${CORVANE_RUNTIME_LIB_DIR}/${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${CORVANE_DEPS_LINK}/include")
endfunction()

corvane_import_library(corvane::whisper libcorvane-whisper.so)
set_property(TARGET corvane::whisper PROPERTY INTERFACE_COMPILE_DEFINITIONS
  WHISPER_SHARED WSP_GGML_SHARED)

corvane_import_library(corvane::llama libcorvane-llama.so)
set_property(TARGET corvane::llama PROPERTY INTERFACE_COMPILE_DEFINITIONS
  LLAMA_SHARED LM_GGML_SHARED)

# Both run their graphs on OpenMP teams: every program that links them gives libgomp the passive
# wait policy through its own getenv. The source goes into each executable that links them, directly
# or through a library, and into no library (where a program's own copy would make it dead weight).
set_property(TARGET corvane::whisper corvane::llama APPEND PROPERTY INTERFACE_SOURCES
  "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${PROJECT_SOURCE_DIR}/src/ml_threads.cpp>")

# The one onnxruntime of the process: sherpa-onnx loads it from beside itself, the voice-activity
# detector links it directly.
corvane_import_library(corvane::onnxruntime libonnxruntime.so)
set_property(TARGET corvane::onnxruntime PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  "${CORVANE_DEPS_LINK}/include/onnxruntime")

corvane_import_library(corvane::sherpa_onnx libsherpa-onnx-c-api.so)
set_property(TARGET corvane::sherpa_onnx PROPERTY INTERFACE_LINK_LIBRARIES corvane::onnxruntime)

# The Silero voice-activity model (version 5) that is built into the program.
set(CORVANE_SILERO_VAD_MODEL "${CORVANE_DEPS_DIR}/share/models/silero_vad_v5.onnx")
set(CORVANE_SILERO_VAD_SHA256 2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f)

# Breakpad's Linux client (a static library; #include <client/linux/handler/exception_handler.h>)
# and the minidump package's prebuilt readers, which the tests run on our minidumps.
add_library(corvane::breakpad STATIC IMPORTED GLOBAL)
set_target_properties(corvane::breakpad PROPERTIES
  IMPORTED_LOCATION "${CORVANE_DEPS_DIR}/lib/libcorvane-breakpad.a"
  INTERFACE_INCLUDE_DIRECTORIES "${CORVANE_DEPS_LINK}/include/breakpad"
  INTERFACE_LINK_LIBRARIES Threads::Threads)
set(CORVANE_MINIDUMP_TOOLS_DIR "${CORVANE_DEPS_DIR}/bin")
