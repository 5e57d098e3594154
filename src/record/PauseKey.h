// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// A key that pauses and resumes the recording wherever the focus is: grabbed
// on the root window, so that the key goes to the recorder and not to the
// window being recorded.

// A key as the user names it: modifiers joined by '+' to a key name, e.g.
// "F9", "ctrl+shift+p", "super+Pause". Names are X keysym names of the
// function keys (F1 … F24), Pause, Scroll_Lock, Print, Insert, a letter or a
// digit; modifiers are ctrl, shift, alt and super. nullopt for another name.
struct KeyName {
    uint32_t keysym = 0;
    uint16_t modifiers = 0; // X modifier mask
};
std::optional<KeyName> ParseKeyName(const std::string& text);

class PauseKey {
public:
    // Grabs the key on display (nullptr: $DISPLAY). nullptr and a reason when
    // the keyboard has no such key or another program holds it.
    static std::unique_ptr<PauseKey> grab(const char* display, const KeyName& key, std::string& error);
    ~PauseKey();
    PauseKey(const PauseKey&) = delete;
    PauseKey& operator=(const PauseKey&) = delete;

    // How often the key was pressed since the last call; never waits.
    int presses();

private:
    struct State;
    explicit PauseKey(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
