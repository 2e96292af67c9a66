#pragma once

// The application's windows as another X client sees them: whether a window is on screen yet and
// whether anything has been drawn in it (the start-up timeline of the application benchmark).

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace corvane::e2e {

class XWindows {
public:
    XWindows();  // connects to $DISPLAY; throws when it cannot
    ~XWindows();
    XWindows(const XWindows&) = delete;
    XWindows& operator=(const XWindows&) = delete;

    // A top-level window of process `pid` with this title that is mapped and viewable.
    std::optional<unsigned long> viewable(pid_t pid, const std::string& title);
    // The number of distinct colours on a grid of points over the window: 1 while it shows only
    // its background, many once a page is drawn. 0 when the window cannot be read.
    std::size_t colours(unsigned long window);

private:
    struct Display;
    Display* display_ = nullptr;
};

}  // namespace corvane::e2e
