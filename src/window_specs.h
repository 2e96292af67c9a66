#pragma once

#include "platform/shell.h"

// The application's two windows as start-up builds them (`main_window_spec`,
// `overlay::window_spec`); the shell's own tests build these same windows.
namespace corvane::window_specs {

// The settings window: its page, hidden until asked for, centred, with a minimum size.
inline platform::WindowSpec main_window() {
    platform::WindowSpec spec;
    spec.label = "main";
    spec.page = "index.html";
    spec.title = "Corvane";
    spec.size = {900, 640};
    spec.min_size = platform::LogicalSize{760, 520};
    spec.centered = true;
    spec.visible = false;
    return spec;
}

inline constexpr const char* INDICATOR_LABEL = "overlay";
// Room for an error of three lines on a pill of at most 400 points.
inline constexpr double INDICATOR_WIDTH = 420;   // logical points
inline constexpr double INDICATOR_HEIGHT = 100;  // logical points

// The recording indicator: hidden, transparent, undecorated, always on top, never focused, on
// every workspace.
inline platform::WindowSpec indicator() {
    platform::WindowSpec spec;
    spec.label = INDICATOR_LABEL;
    spec.page = "overlay.html";
    spec.title = "Corvane Indicator";
    spec.size = {INDICATOR_WIDTH, INDICATOR_HEIGHT};
    spec.resizable = false;
    spec.visible = false;
    spec.transparent = true;
    spec.decorations = false;
    spec.shadow = false;
    spec.always_on_top = true;
    spec.focused = false;
    spec.skip_taskbar = true;
    spec.all_workspaces = true;
    return spec;
}

}  // namespace corvane::window_specs
