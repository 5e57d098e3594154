// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

// A window chosen by a click: the pointer is held (a cross for a cursor)
// until a button is pressed, and the window under it is the choice, the
// program's own window rather than the window manager's frame around it.

struct WindowPickResult {
    std::optional<uint32_t> window; // nullopt: none was picked (error says why, or cancelled)
    std::string title;              // UTF-8, as the window names itself; may be empty
    int width = 0, height = 0;      // the window's size
    std::string error;
};

// Waits for the click on display (nullptr: $DISPLAY) until a button is
// pressed, Escape is pressed or cancel is set.
WindowPickResult PickWindow(const char* display, const std::atomic<bool>& cancel);
