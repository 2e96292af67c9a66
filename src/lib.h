#pragma once

namespace corvane {

// The program: sets up logging, then the application shell. Returns the process exit code.
int run(int argc, char** argv);

}  // namespace corvane
