// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/Xcb.h"

// Connects and then steps through the server's list of screens to the number taken from the
// display name, so that :0.1 gives the second screen.
xcb_screen_t* ConnectToScreen(const char* display, xcb_connection_t*& connection, std::string& error)
{
    int screenNumber = 0;
    connection = xcb_connect(display, &screenNumber);
    // xcb_connect does not return null on failure; the error state tells, and the object still has
    // to be disconnected.
    if (xcb_connection_has_error(connection)) {
        const char* name = display ? display : std::getenv("DISPLAY");
        error = name && *name ? "cannot connect to the X server at " + std::string(name)
                              : std::string("no X display: DISPLAY is not set");
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && it.rem > 0; ++i)
        xcb_screen_next(&it);
    if (it.rem == 0) {
        error = "the X server has no screen " + std::to_string(screenNumber);
        return nullptr;
    }
    return it.data;
}
