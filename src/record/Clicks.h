// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "authoring/Writer.h"
#include "media/Picture.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The mouse buttons pressed while recording: XInput2's raw button events,
// which reach us whichever window has the pointer (they carry no position,
// so the pointer's is asked for at once), turned into the click list.

struct ButtonPress {
    int button = 0;    // 1 left, 2 middle, 3 right, 4 … 7 the wheel
    uint32_t time = 0; // server time, ms
    Point position;    // on the screen
};

// Watches the buttons on a connection of its own, in a thread of its own,
// so that a press is placed where it happened even while a frame is coded.
class ClickWatch {
public:
    // nullptr and a reason when the server has no XInput 2.
    static std::unique_ptr<ClickWatch> start(const char* display, std::string& error);
    ~ClickWatch();
    ClickWatch(const ClickWatch&) = delete;
    ClickWatch& operator=(const ClickWatch&) = delete;

    // The presses since the last call, oldest first.
    std::vector<ButtonPress> take();

private:
    struct State;
    explicit ClickWatch(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Within this time and distance a second left press makes a double click.
inline constexpr uint32_t kDoubleClickMs = 400;
inline constexpr int kDoubleClickDistance = 4;

// The click marks of presses: left kind 1, right kind 2, and a left press
// soon after a left press at the same place turns that mark into a double
// click, kind 3. Presses outside the area and other buttons leave no mark;
// positions are counted from the area's corner.
class ClickMarks {
public:
    explicit ClickMarks(const Rect& area) : area_(area) {}
    void add(const ButtonPress& press, int32_t frame);
    const std::vector<ClickMark>& marks() const { return marks_; }
    // The area moved (a window followed): later presses count from its new corner.
    void setArea(const Rect& area) { area_ = area; }

private:
    Rect area_;
    std::vector<ClickMark> marks_;
    bool lastWasSingleLeft_ = false;
    ButtonPress lastLeft_;
};
