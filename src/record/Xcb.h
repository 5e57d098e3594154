// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

// What the recorder's connections to the X server share.

// A reply of xcb, which the caller frees with free().
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Connects to display (DISPLAY when null) into connection, which the caller
// disconnects in any case, and returns its screen; null with the reason in
// error when there is no server or no such screen.
xcb_screen_t* ConnectToScreen(const char* display, xcb_connection_t*& connection, std::string& error);
