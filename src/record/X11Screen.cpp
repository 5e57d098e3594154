// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/X11Screen.h"
#include "record/Xcb.h"

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

struct X11Screen::State {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    bool xfixes = false;
    bool shm = false;
    Rect area;
    // The shared segment the server writes the area's pixels into.
    xcb_shm_seg_t segment = 0;
    uint8_t* shared = nullptr;
    std::size_t sharedSize = 0;
    // Without shared memory the pixels are copied from the reply into our own.
    std::vector<uint32_t> own;
    Picture picture;

    ~State()
    {
        detach();
        if (connection)
            xcb_disconnect(connection);
    }

    void detach()
    {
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
        const xcb_void_cookie_t cookie = xcb_shm_attach_checked(connection, segment, static_cast<uint32_t>(id), 0);
        Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie));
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
    auto state = std::make_unique<State>();
    state->screen = ConnectToScreen(display, state->connection, error);
    if (!state->screen)
        return nullptr;
    const xcb_setup_t* setup = xcb_get_setup(state->connection);

    // Pictures are read as 32-bit words 0x00RRGGBB: a 24- or 32-bit screen.
    int bitsPerPixel = 0;
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
        if (f.data->depth == state->screen->root_depth)
            bitsPerPixel = f.data->bits_per_pixel;
    }
    const xcb_visualtype_t* visual = nullptr;
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(state->screen); d.rem > 0 && !visual;
         xcb_depth_next(&d)) {
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == state->screen->root_visual) {
                visual = v.data;
                break;
            }
        }
    }
    if (bitsPerPixel != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || !visual ||
        visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
        error = "the screen's pixels (depth " + std::to_string(state->screen->root_depth) + ", " +
                std::to_string(bitsPerPixel) +
                " bits a pixel) are not of a kind selfplay-record reads: it needs 24-bit colour";
        return nullptr;
    }

    Reply<xcb_shm_query_version_reply_t> shm(
        xcb_shm_query_version_reply(state->connection, xcb_shm_query_version(state->connection), nullptr));
    state->shm = shm != nullptr;
    Reply<xcb_xfixes_query_version_reply_t> xfixes(
        xcb_xfixes_query_version_reply(state->connection, xcb_xfixes_query_version(state->connection, 4, 0), nullptr));
    state->xfixes = xfixes != nullptr && xfixes->major_version >= 1;
    state->area = {0, 0, state->screen->width_in_pixels, state->screen->height_in_pixels};
    auto screen = std::unique_ptr<X11Screen>(new X11Screen(std::move(state)));
    if (!screen->setArea(screen->screenRect(), error))
        return nullptr;
    return screen;
}

X11Screen::X11Screen(std::unique_ptr<State> state) : state_(std::move(state))
{}

X11Screen::~X11Screen() = default;

Rect X11Screen::screenRect() const
{
    return {0, 0, state_->screen->width_in_pixels, state_->screen->height_in_pixels};
}

Rect X11Screen::area() const
{
    return state_->area;
}

bool X11Screen::sharedMemory() const
{
    return state_->shared != nullptr;
}

std::optional<Rect> X11Screen::windowRect(uint32_t id)
{
    State& s = *state_;
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(s.connection, xcb_get_window_attributes(s.connection, id), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        return std::nullopt;
    Reply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(s.connection, xcb_get_geometry(s.connection, id), nullptr));
    Reply<xcb_translate_coordinates_reply_t> place(xcb_translate_coordinates_reply(
        s.connection, xcb_translate_coordinates(s.connection, id, s.screen->root, 0, 0), nullptr));
    if (!geometry || !place)
        return std::nullopt;
    return Rect{place->dst_x, place->dst_y, geometry->width, geometry->height};
}

bool X11Screen::connected() const
{
    return xcb_connection_has_error(state_->connection) == 0;
}

bool X11Screen::setArea(const Rect& area, std::string& error)
{
    if (area.empty() || !screenRect().contains(area)) {
        const Rect s = screenRect();
        error = "the area " + std::to_string(area.w) + "x" + std::to_string(area.h) + " at " + std::to_string(area.x) +
                "," + std::to_string(area.y) + " does not lie within the screen (" + std::to_string(s.w) + "x" +
                std::to_string(s.h) + ")";
        return false;
    }
    State& s = *state_;
    s.area = area;
    s.picture = Picture();
    s.detach();
    s.own.clear();
    const std::size_t size = static_cast<std::size_t>(area.w) * static_cast<std::size_t>(area.h) * 4;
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
    if (!reply || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes) {
        error = connected() ? "the X server refused to give the screen's picture" : "the X connection was lost";
        return nullptr;
    }
    std::memcpy(s.own.data(), xcb_get_image_data(reply.get()), bytes);
    s.picture = Picture::view(s.own.data(), a.w, a.h, a.w);
    return &s.picture;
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
                const auto unmultiply = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
                out =
                    a << 24 | unmultiply(p >> 16 & 0xFF) << 16 | unmultiply(p >> 8 & 0xFF) << 8 | unmultiply(p & 0xFF);
            }
            image.setPixel(x, y, out);
        }
    }
    return image;
}
