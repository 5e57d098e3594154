// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "media/Picture.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The X11 screen as the recorder reads it, through xcb: the pictures of an
// area by shared memory (MIT-SHM; a plain GetImage where the server has no
// shared memory, as over a network), where it was drawn on (DAMAGE), a
// change of its size (RandR), and the cursor's image and place from XFIXES.

// The cursor as XFIXES shows it.
struct ScreenCursor {
    Point position; // the pointer's hot spot, in screen coordinates
    Point hotspot;  // within the image
    uint32_t serial = 0;
    Picture image; // 0xAARRGGBB, straight (not premultiplied) alpha
};

class X11Screen {
public:
    // Connects to display (nullptr: $DISPLAY). nullptr and a reason when
    // there is no X server or its pictures are of a kind we cannot read.
    static std::unique_ptr<X11Screen> open(const char* display, std::string& error);
    ~X11Screen();
    X11Screen(const X11Screen&) = delete;
    X11Screen& operator=(const X11Screen&) = delete;

    // The whole screen (the root window of the display's screen).
    Rect screenRect() const;
    // What is read from now on: an area within the screen. False and a reason otherwise.
    bool setArea(const Rect& area, std::string& error);
    Rect area() const;
    bool sharedMemory() const;
    // Where window `id` lies on the screen (its inside, without the window
    // manager's frame); nullopt when there is no such window or it is not shown.
    std::optional<Rect> windowRect(uint32_t id);

    // Reads the area's picture; it stays valid until the next grab. nullptr
    // and a reason when the server does not answer (the connection is lost).
    const Picture* grab(std::string& error);
    // The cursor; nullopt when the server has no XFIXES or does not answer.
    std::optional<ScreenCursor> cursor();
    // What was drawn within the area since the call before (DAMAGE), in the
    // area's coordinates; nullopt when the server does not say (no DAMAGE,
    // or the first call after the area was set): anything may have changed.
    std::optional<std::vector<Rect>> takeDamage();
    bool hasDamage() const;
    // The screen's new size once it changed (RandR), else nullopt.
    std::optional<Rect> resizedScreen();
    bool connected() const;

private:
    struct State;
    explicit X11Screen(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// An XFIXES cursor picture (premultiplied 0xAARRGGBB words) with straight alpha.
Picture StraightAlpha(const uint32_t* premultiplied, int width, int height);
