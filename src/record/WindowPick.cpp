// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/WindowPick.h"

#include "record/Xcb.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

// Lets the user choose a window by clicking on it, over an X connection of its own. PickWindow
// grabs the pointer on the root window, waits for a button press or Escape, and turns the press
// into a window with ClientOf, which goes down the tree below the window manager's frame. TitleOf
// and a geometry request then describe the choice while the grabs are still held. Every exit after
// the connection attempt goes through one closing lambda, which disconnects.
constexpr int kCrossGlyph = 34; // XC_crosshair in the cursor font
// Compared with the raw keycode of a key press; no keymap is asked.
constexpr uint8_t kEscapeKeycode = 9;

xcb_atom_t Atom(xcb_connection_t* c, const char* name)
{
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

bool HasState(xcb_connection_t* c, xcb_window_t window, xcb_atom_t wmState)
{
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, wmState, XCB_ATOM_ANY, 0, 0), nullptr));
    return reply && reply->type != XCB_ATOM_NONE;
}

// The program's window within a top-level window: the first one down the
// tree with WM_STATE (which window managers set on the windows they manage);
// the top-level window itself when none has it (no window manager).
xcb_window_t ClientOf(xcb_connection_t* c, xcb_window_t top, xcb_atom_t wmState)
{
    std::vector<xcb_window_t> level{top};
    // Breadth first, so the window nearest to the top wins. Depth 0 is top itself, and the last
    // level looked at is three below it.
    for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
        std::vector<xcb_window_t> next;
        for (const xcb_window_t w : level) {
            if (HasState(c, w, wmState))
                return w;
            Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
            // A window can be destroyed between being listed and being asked about; its branch is
            // then left out and the search goes on.
            if (!tree)
                continue;
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            next.insert(next.end(), children, children + xcb_query_tree_children_length(tree.get()));
        }
        level = std::move(next);
    }
    return top;
}

// The window's title: _NET_WM_NAME or WM_NAME in UTF-8, else WM_NAME in
// Latin-1 (a title in another coding is left out).
std::string TitleOf(xcb_connection_t* c, xcb_window_t window)
{
    const auto text = [&](xcb_atom_t property, xcb_atom_t type) -> std::optional<std::string> {
        Reply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 256), nullptr));
        // When the property exists in another type, the server answers with that type and no
        // value, so both type and format must match before the bytes are taken as text.
        if (!reply || reply->type != type || reply->format != 8)
            return std::nullopt;
        const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
        return std::string(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    };
    const xcb_atom_t utf8String = Atom(c, "UTF8_STRING");
    if (const auto utf8 = text(Atom(c, "_NET_WM_NAME"), utf8String))
        return *utf8;
    if (const auto utf8 = text(XCB_ATOM_WM_NAME, utf8String))
        return *utf8;
    std::string title;
    for (const char ch : text(XCB_ATOM_WM_NAME, XCB_ATOM_STRING).value_or(std::string())) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x80) {
            title += ch;
        } else {
            // Latin-1 codes equal the Unicode code points, so each byte from 0x80 up becomes two
            // bytes of UTF-8: 0xE9 (é) gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            title += static_cast<char>(0xC0 | byte >> 6);
            title += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return title;
}

} // namespace

WindowPickResult PickWindow(const char* display, const std::atomic<bool>& cancel)
{
    WindowPickResult result;
    xcb_connection_t* c = nullptr;
    const xcb_screen_t* screen = ConnectToScreen(display, c, result.error);
    // Disconnecting also makes the server release the grabs and free the cursor and font, so the
    // exits need not do so one by one. It is right after a failed connection too, as xcb_connect
    // still gives an object to close.
    const auto done = [&] {
        xcb_disconnect(c);
        return result;
    };
    if (!screen)
        return done();
    const xcb_font_t font = xcb_generate_id(c);
    xcb_open_font(c, font, 6, "cursor");
    const xcb_cursor_t cross = xcb_generate_id(c);
    // In the cursor font each glyph is followed by its mask, hence the + 1. The cross is black
    // with a white edge, to show on dark and light ground.
    xcb_create_glyph_cursor(c, cross, font, font, kCrossGlyph, kCrossGlyph + 1, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    // Another client may hold the pointer for a moment (a menu closing, a
    // button released): try again for up to a second before giving up.
    Reply<xcb_grab_pointer_reply_t> grab(nullptr);
    for (int attempt = 0; attempt < 50 && !cancel.load(); ++attempt) {
        grab.reset(xcb_grab_pointer_reply(c,
                                          xcb_grab_pointer(c, 0, screen->root, XCB_EVENT_MASK_BUTTON_PRESS,
                                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, cross,
                                                           XCB_CURRENT_TIME),
                                          nullptr));
        // Only a pointer grabbed or frozen by another client is worth waiting for; no reply,
        // success or another refusal ends the tries.
        if (!grab || grab->status == XCB_GRAB_STATUS_SUCCESS ||
            (grab->status != XCB_GRAB_STATUS_ALREADY_GRABBED && grab->status != XCB_GRAB_STATUS_FROZEN))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!grab || grab->status != XCB_GRAB_STATUS_SUCCESS) {
        result.error = "another program holds the pointer; try again";
        return done();
    }
    // Escape cancels; a keyboard held by another program only loses that.
    xcb_grab_keyboard(c, 0, screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_flush(c);
    const xcb_atom_t wmState = Atom(c, "WM_STATE");
    while (!cancel.load() && !xcb_connection_has_error(c)) {
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        // The timeout bounds how long a set cancel goes unseen. It also covers events that xcb
        // read into its own queue while waiting for a reply, which the descriptor no longer
        // announces.
        poll(&p, 1, 50);
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            // The top bit only marks events sent by another client.
            const uint8_t type = event->response_type & 0x7F;
            if (type == XCB_BUTTON_PRESS) {
                const auto* press = reinterpret_cast<xcb_button_press_event_t*>(event);
                // The child of the root under the pointer (none: the root itself, the whole screen).
                const xcb_window_t top = press->child != XCB_NONE ? press->child : screen->root;
                result.window = top == screen->root ? top : ClientOf(c, top, wmState);
            } else if (type == XCB_KEY_PRESS &&
                       reinterpret_cast<xcb_key_press_event_t*>(event)->detail == kEscapeKeycode) {
                // No window together with an empty error is how the caller tells a cancelled pick
                // from a failed one.
                result.error.clear();
                std::free(event);
                xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
                return done();
            }
            std::free(event);
            if (result.window) {
                result.title = TitleOf(c, *result.window);
                Reply<xcb_get_geometry_reply_t> geometry(
                    xcb_get_geometry_reply(c, xcb_get_geometry(c, *result.window), nullptr));
                // If the window has gone since the click, the size stays 0 by 0 but the window is
                // still returned.
                if (geometry) {
                    result.width = geometry->width;
                    result.height = geometry->height;
                }
                xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
                xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
                xcb_flush(c);
                return done();
            }
        }
    }
    if (xcb_connection_has_error(c))
        result.error = "the connection to the X server was lost";
    return done();
}
