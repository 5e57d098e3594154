// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/PauseKey.h"
#include "record/Xcb.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace {

// Turns a key's name into a keysym and a modifier mask, grabs that key on the X root window and
// counts its presses. ParseKeyName() makes the KeyName; PauseKey::grab() connects, finds the
// keycode for the keysym in the server's mapping and grabs it under each lock state. The
// connection and keycode live in State, which passes to the PauseKey once all grabs have
// succeeded, and presses() then reads the events from that connection.
std::string Lower(std::string text)
{
    // Taken as unsigned char because tolower() is undefined for negative values, which bytes above
    // 127 can be as plain char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The keysym of a key name (X11's keysymdef.h), for the keys a pause key is
// sensibly put on.
std::optional<uint32_t> KeysymOf(const std::string& name)
{
    const std::string n = Lower(name);
    // The lowered character is used, so "P" and "p" both give 0x70; keycodeOf() folds the server's
    // capitals to match.
    if (n.size() == 1 && std::isalnum(static_cast<unsigned char>(n[0])))
        return static_cast<uint32_t>(n[0]); // Latin-1 keysyms are the characters
    if (n.size() >= 2 && n.size() <= 3 && n[0] == 'f' && std::isdigit(static_cast<unsigned char>(n[1]))) {
        const int f = std::atoi(n.c_str() + 1);
        // Turning the number back into text refuses what atoi() lets through: "f05" reads as 5,
        // but "5" is not "05". "f12" gives 0xFFBE + 11 = 0xFFC9.
        if (f >= 1 && f <= 24 && std::to_string(f) == n.substr(1))
            return 0xFFBE + static_cast<uint32_t>(f - 1); // XK_F1 …
    }
    const std::pair<const char*, uint32_t> named[] = {
        {"pause", 0xFF13}, {"scroll_lock", 0xFF14}, {"print", 0xFF61}, {"insert", 0xFF63}};
    for (const auto& [text, keysym] : named)
        if (n == text)
            return keysym;
    return std::nullopt;
}

} // namespace

std::optional<KeyName> ParseKeyName(const std::string& text)
{
    KeyName key;
    std::size_t from = 0;
    // Each part before a '+' must be a modifier and the last part the key. "ctrl+shift+p" is read
    // from 0, 5 and 11. An empty part is refused on either side: "+p" has no modifier name,
    // "ctrl+" no key name.
    for (;;) {
        const std::size_t plus = text.find('+', from);
        const std::string part = text.substr(from, plus == std::string::npos ? std::string::npos : plus - from);
        if (plus == std::string::npos) {
            const auto keysym = KeysymOf(part);
            if (!keysym)
                return std::nullopt;
            key.keysym = *keysym;
            return key;
        }
        const std::string m = Lower(part);
        if (m == "ctrl" || m == "control")
            key.modifiers |= XCB_MOD_MASK_CONTROL;
        else if (m == "shift")
            key.modifiers |= XCB_MOD_MASK_SHIFT;
        else if (m == "alt")
            key.modifiers |= XCB_MOD_MASK_1;
        else if (m == "super")
            key.modifiers |= XCB_MOD_MASK_4;
        else
            return std::nullopt;
        from = plus + 1;
    }
}

struct PauseKey::State {
    xcb_connection_t* connection = nullptr;
    xcb_keycode_t keycode = 0;

    ~State()
    {
        // Closing the connection also ends its key grabs, so an early return from grab() leaves
        // none behind.
        if (connection)
            xcb_disconnect(connection);
    }

    // The keycode that gives keysym, from the server's keyboard mapping.
    std::optional<xcb_keycode_t> keycodeOf(uint32_t keysym)
    {
        const xcb_setup_t* setup = xcb_get_setup(connection);
        // Both ends count. X keycodes lie within 8 to 255, so there are at most 248 and the cast
        // to uint8_t below loses nothing.
        const int count = setup->max_keycode - setup->min_keycode + 1;
        Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
            connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, static_cast<uint8_t>(count)),
            nullptr));
        if (!map || map->keysyms_per_keycode == 0)
            return std::nullopt;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
        const int length = xcb_get_keyboard_mapping_keysyms_length(map.get());
        for (int i = 0; i < length; ++i) {
            // Letters are mapped by their upper and lower case alike.
            const uint32_t sym = syms[i] >= 'A' && syms[i] <= 'Z' ? syms[i] + ('a' - 'A') : syms[i];
            // The list holds keysyms_per_keycode entries for each keycode in turn: with 7 for each
            // and a lowest keycode of 8, entry 15 belongs to keycode 8 + 15 / 7 = 10. The first
            // match, so the lowest keycode, wins.
            if (sym == keysym)
                return static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
        }
        return std::nullopt;
    }
};

std::unique_ptr<PauseKey> PauseKey::grab(const char* display, const KeyName& key, std::string& error)
{
    auto state = std::make_unique<State>();
    const xcb_screen_t* screen = ConnectToScreen(display, state->connection, error);
    if (!screen)
        return nullptr;
    const auto keycode = state->keycodeOf(key.keysym);
    if (!keycode) {
        error = "the keyboard has no such key";
        return nullptr;
    }
    state->keycode = *keycode;
    // The key counts whether Caps Lock or Num Lock (mod 2) are on or not.
    constexpr uint16_t kLocks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
    // X compares a grab's modifiers exactly, so each lock state needs a grab of its own. For ctrl
    // (4) the masks are 4, 6, 20 and 22.
    for (const uint16_t locks : kLocks) {
        // The check waits for the server's answer and gives null when the grab was accepted. The
        // asynchronous modes keep other keyboard and pointer events flowing while the key is down.
        Reply<xcb_generic_error_t> refused(xcb_request_check(
            state->connection,
            xcb_grab_key_checked(state->connection, 1, screen->root, static_cast<uint16_t>(key.modifiers | locks),
                                 *keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
        if (refused) {
            error = "another program holds that key";
            return nullptr;
        }
    }
    return std::unique_ptr<PauseKey>(new PauseKey(std::move(state)));
}

PauseKey::PauseKey(std::unique_ptr<State> state) : state_(std::move(state))
{}

PauseKey::~PauseKey() = default;

int PauseKey::presses()
{
    int n = 0;
    // Takes all events that have arrived, and ends at null when none is left.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(state_->connection)) {
        Reply<xcb_generic_event_t> event(raw);
        // The top bit only marks an event sent by another client, so it is masked off to get the
        // type. Key releases, which a grab delivers too, are not counted.
        if ((event->response_type & 0x7F) == XCB_KEY_PRESS &&
            reinterpret_cast<const xcb_key_press_event_t*>(raw)->detail == state_->keycode)
            ++n;
    }
    return n;
}
