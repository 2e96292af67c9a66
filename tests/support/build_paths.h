#pragma once

// Where this build keeps the folders and programs that tests and benchmarks reach at run time.
// The build generates the definitions (cmake/build_paths.cmake) and defines CORVANE_BINARY_DIR and
// the like as calls to these functions in every target that links corvane_build_paths.

namespace corvane::build_paths {

const char* source_dir();
const char* binary_dir();
const char* fixture_dir();         // the generated test fixtures
const char* crash_probe();         // the program the crash reporter's tests crash; "" without it
const char* corvane_executable();  // the application; "" in a build without it
const char* e2e_target_window();   // the end-to-end test's target window; "" without it
const char* e2e_work_dir();        // the end-to-end test's scratch folder
const char* x_clipboard_peer();    // the clipboard tests' other X client; "" without it
const char* instance_probe();      // the single-instance tests' claimant; "" without it

}  // namespace corvane::build_paths
