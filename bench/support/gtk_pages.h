#pragma once

#include <string>

#include "platform/linux/gtk_shell.h"
#include "util/json.h"

namespace corvane::bench {

// True once the page of window `label` has loaded and its bridge takes events.
inline bool page_loaded(platform::Shell& shell, const std::string& label) {
    auto ready = platform::gtk::evaluate_in_page(
        shell, label, "return document.readyState === 'complete' && !!window.__corvane_event;");
    return ready && *ready == util::Json(true);
}

}  // namespace corvane::bench
