// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/X11Screen.h"
#include "record/Xcb.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

// Reads the screen through one X connection, with all that lasts between calls kept in State.
// open() checks the pixel format and records which extensions answer, and the later calls go by
// those flags. setArea() replaces the pixel buffer, a shared segment or plain memory, and grab()
// fills it and returns a view on it, so a picture must not be used after the area is set again.
// takeDamage() and resizedScreen() both empty the same event queue, and a size change found by
// either is kept in State for resizedScreen() to return.
struct X11Screen::State {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    bool xfixes = false;
    bool shm = false;
    Rect area;
    Rect screenSize;
    // DAMAGE on the root window, taken into `damaged` (an XFIXES region) each frame.
    bool damage = false;
    bool damageKnown = false; // false: what was drawn since the area was set is not known
    xcb_damage_damage_t damageId = 0;
    xcb_xfixes_region_t damaged = 0;
    // RandR's screen change events, and the size they gave.
    uint8_t randrEvent = 0;
    bool randr = false;
    std::optional<Rect> resized;
    // The shared segment the server writes the area's pixels into.
    xcb_shm_seg_t segment = 0;
    uint8_t* shared = nullptr;
    std::size_t sharedSize = 0;
    // Without shared memory the pixels are copied from the reply into our own.
    std::vector<uint32_t> own;
    // grab() returns a pointer to this, so it must outlive the call.
    Picture picture;

    ~State()
    {
        // Before the disconnect, because detaching sends a request on the connection. This also
        // runs when open() gives up halfway, with the connection possibly in error.
        detach();
        if (connection)
            xcb_disconnect(connection);
    }

    void detach()
    {
        // Clearing the pointer makes a second call do nothing, so setArea() and the destructor can
        // both call this freely. The segment was marked for removal when it was attached, so it
        // disappears once both the server and this process have let go.
        if (shared) {
            xcb_shm_detach(connection, segment);
            xcb_flush(connection);
            shmdt(shared);
            shared = nullptr;
        }
    }

    // A segment for the area's pixels, attached by the server and marked for
    // removal at once, so that nothing is left behind however we end.
    bool attach(std::size_t size)
    {
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0)
            return false;
        void* at = shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        segment = xcb_generate_id(connection);
        // The checked form waits for the server's verdict. A server on another machine cannot
        // attach our segment; it refuses, and setArea() then falls back to plain memory.
        const xcb_void_cookie_t cookie = xcb_shm_attach_checked(connection, segment, static_cast<uint32_t>(id), 0);
        Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
        // Only after the server has answered: until then it still needs the id to find the
        // segment.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            shmdt(at);
            return false;
        }
        shared = static_cast<uint8_t*>(at);
        sharedSize = size;
        return true;
    }
};

std::unique_ptr<X11Screen> X11Screen::open(const char* display, std::string& error)
{
    // Each early return below destroys the state, which closes the connection.
    auto state = std::make_unique<State>();
    state->screen = ConnectToScreen(display, state->connection, error);
    if (!state->screen)
        return nullptr;
    const xcb_setup_t* setup = xcb_get_setup(state->connection);

    // Pictures are read as 32-bit words 0x00RRGGBB: a 24- or 32-bit screen.
    int bitsPerPixel = 0;
    // The depth counts the bits that carry colour, not the storage: a screen of depth 24 commonly
    // keeps each pixel in 32 bits, and only this list tells.
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
        if (f.data->depth == state->screen->root_depth)
            bitsPerPixel = f.data->bits_per_pixel;
    }
    const xcb_visualtype_t* visual = nullptr;
    // The root window names its visual only by id; the colour masks have to be looked up in the
    // list of each depth.
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(state->screen); d.rem > 0 && !visual;
         xcb_depth_next(&d)) {
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == state->screen->root_visual) {
                visual = v.data;
                break;
            }
        }
    }
    // With the low byte first and these masks, a pixel 0xFF8000 lies in memory as 00 80 FF and a
    // spare byte, which a little-endian machine reads back as the same word without any
    // conversion.
    if (bitsPerPixel != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || !visual ||
        visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
        error = "the screen's pixels (depth " + std::to_string(state->screen->root_depth) + ", " +
                std::to_string(bitsPerPixel) +
                " bits a pixel) are not of a kind selfplay-record reads: it needs 24-bit colour";
        return nullptr;
    }

    Reply<xcb_shm_query_version_reply_t> shm(
        xcb_shm_query_version_reply(state->connection, xcb_shm_query_version(state->connection), nullptr));
    // This says only that the extension answers. Whether a segment can really be shared is found
    // out in setArea().
    state->shm = shm != nullptr;
    // XFIXES wants the version agreed on before its other requests. Version 1 is enough for the
    // cursor image, while the regions used with DAMAGE need 2.
    Reply<xcb_xfixes_query_version_reply_t> xfixes(
        xcb_xfixes_query_version_reply(state->connection, xcb_xfixes_query_version(state->connection, 4, 0), nullptr));
    state->xfixes = xfixes != nullptr && xfixes->major_version >= 1;
    state->area = {0, 0, state->screen->width_in_pixels, state->screen->height_in_pixels};
    state->screenSize = state->area;
    xcb_connection_t* c = state->connection;
    // DAMAGE (with XFIXES regions, version 2): what is drawn, kept by the server until taken.
    const xcb_query_extension_reply_t* damageExtension = xcb_get_extension_data(c, &xcb_damage_id);
    if (damageExtension && damageExtension->present && xfixes && xfixes->major_version >= 2) {
        Reply<xcb_damage_query_version_reply_t> version(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        if (version) {
            state->damageId = xcb_generate_id(c);
            state->damaged = xcb_generate_id(c);
            xcb_xfixes_create_region(c, state->damaged, 0, nullptr);
            // At this level the server sends one event when the damage turns from empty to
            // non-empty, and no more until it is subtracted, so heavy drawing does not flood the
            // queue.
            const xcb_void_cookie_t made =
                xcb_damage_create_checked(c, state->damageId, state->screen->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
            Reply<xcb_generic_error_t> refused(xcb_request_check(c, made));
            state->damage = !refused;
        }
    }
    // RandR: the screen's size changing.
    const xcb_query_extension_reply_t* randrExtension = xcb_get_extension_data(c, &xcb_randr_id);
    if (randrExtension && randrExtension->present) {
        Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 2), nullptr));
        if (version) {
            state->randr = true;
            // The server hands out event numbers per extension, so RandR's are known only as an
            // offset from this base.
            state->randrEvent = randrExtension->first_event;
            xcb_randr_select_input(c, state->screen->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
            xcb_flush(c);
        }
    }
    // The constructor is private, which std::make_unique could not reach.
    auto screen = std::unique_ptr<X11Screen>(new X11Screen(std::move(state)));
    // Gives the new object a buffer for the whole screen, so grab() works without a setArea() by
    // the caller.
    if (!screen->setArea(screen->screenRect(), error))
        return nullptr;
    return screen;
}

X11Screen::X11Screen(std::unique_ptr<State> state) : state_(std::move(state))
{}

// Defined here because State is complete only in this file, and unique_ptr needs the complete type
// to delete it.
X11Screen::~X11Screen() = default;

// The size read when the connection was opened. A later RandR change does not alter it; that size
// comes from resizedScreen().
Rect X11Screen::screenRect() const
{
    return state_->screenSize;
}

Rect X11Screen::area() const
{
    return state_->area;
}

// Tells what the present area uses, not whether the server has the extension: it can differ after
// each setArea().
bool X11Screen::sharedMemory() const
{
    return state_->shared != nullptr;
}

std::optional<Rect> X11Screen::windowRect(uint32_t id)
{
    State& s = *state_;
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(s.connection, xcb_get_window_attributes(s.connection, id), nullptr));
    // Viewable means that the window and all its ancestors are mapped, so a window inside a hidden
    // parent counts as not shown.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        return std::nullopt;
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(s.connection, xcb_get_geometry(s.connection, id), nullptr));
    // The geometry's own x and y are relative to the parent, often the frame, so the place is
    // asked for in root coordinates: a borderless window at 4,24 in a borderless frame at 100,50
    // gives 104,74.
    Reply<xcb_translate_coordinates_reply_t> place(xcb_translate_coordinates_reply(
        s.connection, xcb_translate_coordinates(s.connection, id, s.screen->root, 0, 0), nullptr));
    if (!geometry || !place)
        return std::nullopt;
    // Not clipped: part of the window may lie off the screen, and setArea() refuses such a
    // rectangle.
    return Rect{place->dst_x, place->dst_y, geometry->width, geometry->height};
}

bool X11Screen::connected() const
{
    return xcb_connection_has_error(state_->connection) == 0;
}

bool X11Screen::setArea(const Rect& area, std::string& error)
{
    // Checked before anything is changed, so a refused area leaves the former one and its buffer
    // in use.
    if (area.empty() || !screenRect().contains(area)) {
        const Rect s = screenRect();
        error = "the area " + std::to_string(area.w) + "x" + std::to_string(area.h) + " at " + std::to_string(area.x) +
                "," + std::to_string(area.y) + " does not lie within the screen (" + std::to_string(s.w) + "x" +
                std::to_string(s.h) + ")";
        return false;
    }
    State& s = *state_;
    s.area = area;
    s.damageKnown = false;
    // Dropped first, as it looks into the buffer released just below.
    s.picture = Picture();
    s.detach();
    s.own.clear();
    // Four bytes a pixel: 1920x1080 takes 8294400 bytes.
    const std::size_t size = static_cast<std::size_t>(area.w) * static_cast<std::size_t>(area.h) * 4;
    // A failed attach is not an error for the caller; an empty `shared` is what sends grab() the
    // other way.
    if (!(s.shm && s.attach(size)))
        s.own.assign(size / 4, 0);
    return true;
}

const Picture* X11Screen::grab(std::string& error)
{
    State& s = *state_;
    const Rect& a = s.area;
    xcb_generic_error_t* rawError = nullptr;
    if (s.shared) {
        // The reply comes once the server has written the pixels into the segment, so waiting for
        // it is what makes the picture complete.
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            s.connection,
            xcb_shm_get_image(s.connection, s.screen->root, static_cast<int16_t>(a.x), static_cast<int16_t>(a.y),
                              static_cast<uint16_t>(a.w), static_cast<uint16_t>(a.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              s.segment, 0),
            &rawError));
        Reply<xcb_generic_error_t> failed(rawError);
        if (!reply) {
            error = connected() ? "the X server refused to give the screen's picture" : "the X connection was lost";
            return nullptr;
        }
        // Rows of 32-bit pixels have no padding, so the stride equals the width.
        s.picture = Picture::view(reinterpret_cast<uint32_t*>(s.shared), a.w, a.h, a.w);
        return &s.picture;
    }
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        s.connection,
        xcb_get_image(s.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, s.screen->root, static_cast<int16_t>(a.x),
                      static_cast<int16_t>(a.y), static_cast<uint16_t>(a.w), static_cast<uint16_t>(a.h), ~0u),
        &rawError));
    Reply<xcb_generic_error_t> failed(rawError);
    const std::size_t bytes = s.own.size() * 4;
    // A reply shorter than the area would make the copy below read past its end.
    if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes) {
        error = connected() ? "the X server refused to give the screen's picture" : "the X connection was lost";
        return nullptr;
    }
    std::memcpy(s.own.data(), xcb_get_image_data(reply.get()), bytes);
    s.picture = Picture::view(s.own.data(), a.w, a.h, a.w);
    return &s.picture;
}

bool X11Screen::hasDamage() const
{
    return state_->damage;
}

// The events queued: DAMAGE's (only that something was drawn: the region
// says where) and RandR's screen changes.
static void TakeEvents(xcb_connection_t* c, uint8_t randrEvent, bool randr, std::optional<Rect>& resized)
{
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        const uint8_t type = event->response_type & 0x7F;
        if (randr && type == randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
            const auto* change = reinterpret_cast<xcb_randr_screen_change_notify_event_t*>(event);
            // A turned screen gives its size turned.
            const bool turned = change->rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270);
            // For example, 1920 by 1080 with a rotation of 90 degrees becomes 1080 wide and 1920
            // high. Of several changes in the queue the last one stays.
            resized = Rect{0, 0, turned ? change->height : change->width, turned ? change->width : change->height};
        }
        std::free(event);
    }
}

std::optional<std::vector<Rect>> X11Screen::takeDamage()
{
    State& s = *state_;
    if (!s.damage)
        return std::nullopt;
    // The region drawn on is moved into `damaged` at once: what is drawn
    // after this is in the next call's.
    xcb_damage_subtract(s.connection, s.damageId, XCB_NONE, s.damaged);
    Reply<xcb_xfixes_fetch_region_reply_t> region(
        xcb_xfixes_fetch_region_reply(s.connection, xcb_xfixes_fetch_region(s.connection, s.damaged), nullptr));
    // After the reply, since events that came in while waiting for it are then in xcb's queue
    // already.
    TakeEvents(s.connection, s.randrEvent, s.randr, s.resized);
    // The first call after setArea() empties the region but returns nullopt, and the calls after
    // it return rectangles. A failed fetch loses what was taken, so the next call returns nullopt
    // as well.
    const bool known = s.damageKnown;
    s.damageKnown = region != nullptr;
    if (!region || !known)
        return std::nullopt;
    std::vector<Rect> drawn;
    const xcb_rectangle_t* r = xcb_xfixes_fetch_region_rectangles(region.get());
    const int n = xcb_xfixes_fetch_region_rectangles_length(region.get());
    for (int i = 0; i < n; ++i) {
        // With an area of 300x200 at 100,100, a drawn rectangle of 100x20 at 50,150 is cut to
        // 50x20 at 100,150 and returned at 0,50.
        const Rect within = Intersection({r[i].x, r[i].y, r[i].width, r[i].height}, s.area);
        if (!within.empty())
            drawn.push_back({within.x - s.area.x, within.y - s.area.y, within.w, within.h});
    }
    // Empty means that nothing was drawn in the area, unlike nullopt.
    return drawn;
}

std::optional<Rect> X11Screen::resizedScreen()
{
    State& s = *state_;
    TakeEvents(s.connection, s.randrEvent, s.randr, s.resized);
    // A screen that has gone back to the size it was opened with counts as unchanged. Any other
    // size is returned again on each call.
    if (s.resized && *s.resized == s.screenSize)
        s.resized.reset();
    return s.resized;
}

std::optional<ScreenCursor> X11Screen::cursor()
{
    State& s = *state_;
    if (!s.xfixes)
        return std::nullopt;
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(s.connection, xcb_xfixes_get_cursor_image(s.connection), nullptr));
    if (!reply)
        return std::nullopt;
    ScreenCursor c;
    c.position = {reply->x, reply->y};
    c.hotspot = {reply->xhot, reply->yhot};
    c.serial = reply->cursor_serial;
    const int pixels = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
    // If the data is too short for the stated size, the image is left empty, while the position
    // and serial are still returned.
    if (reply->width > 0 && reply->height > 0 && pixels >= int{reply->width} * reply->height)
        c.image = StraightAlpha(xcb_xfixes_get_cursor_image_cursor_image(reply.get()), reply->width, reply->height);
    return c;
}

Picture StraightAlpha(const uint32_t* premultiplied, int width, int height)
{
    Picture image(width, height, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t p = premultiplied[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + x];
            const uint32_t a = p >> 24;
            uint32_t out = p;
            if (a == 0) {
                out = 0;
            } else if (a < 255) {
                // Adding a / 2 rounds to the nearest: a = 128 and c = 64 give (16320 + 64) / 128 =
                // 128. The limit of 255 keeps a colour larger than its alpha from spilling into
                // the next channel. Alpha 0 never gets here, which would divide by zero.
                const auto unmultiply = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
                out =
                    a << 24 | unmultiply(p >> 16 & 0xFF) << 16 | unmultiply(p >> 8 & 0xFF) << 8 | unmultiply(p & 0xFF);
            }
            image.setPixel(x, y, out);
        }
    }
    return image;
}
