#pragma once

#include <memory>

#include "pipeline.h"

namespace corvane {

// The program: sets up logging, then the application shell. Returns the process exit code.
int run(int argc, char** argv);

// The services the application gives the pipeline: Silero for trimming and end-of-speech, the key
// tracker for modifiers, the system clock. Delivery and the frontmost application come from the
// caller. Thread-safe; never fails (a detector that cannot be created fails at its first use).
pipeline::Services default_services(std::shared_ptr<inject::TextDelivery> delivery,
                                    std::shared_ptr<platform::Desktop> frontmost);

}  // namespace corvane
