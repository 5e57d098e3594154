// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/Clicks.h"
#include "record/Xcb.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <utility>

// Collects mouse button presses from the X server on a thread of its own and turns presses into
// marks tied to frames. ClickWatch::start prepares the connection, the event selection and the
// wake pipe before it launches run(), which queues presses under the mutex until take() empties
// the queue. ClickMarks::add shares nothing with the thread: it needs the presses in order, as
// each is compared with the one before.
struct ClickWatch::State {
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    uint8_t opcode = 0;
    int wake[2] = {-1, -1}; // writing to wake[1] ends the thread
    std::thread thread;
    std::mutex mutex;
    std::vector<ButtonPress> presses;

    // The thread uses the pipe and the connection, so it is joined before either is closed. A
    // State that start() abandons halfway is handled too: no thread, descriptors at -1 or a null
    // connection are skipped.
    ~State()
    {
        if (thread.joinable()) {
            const char c = 0;
            (void)!write(wake[1], &c, 1);
            thread.join();
        }
        for (const int fd : wake) {
            if (fd >= 0)
                close(fd);
        }
        if (connection)
            xcb_disconnect(connection);
    }

    void run()
    {
        pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {wake[0], POLLIN, 0}};
        while (xcb_connection_has_error(connection) == 0) {
            // An interrupted wait is simply tried again.
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents != 0)
                return;
            // Empties XCB's queue before polling again: events already read from the socket, also
            // while waiting for a pointer reply below, would not wake poll().
            while (xcb_generic_event_t* raw = xcb_poll_for_event(connection)) {
                Reply<xcb_generic_event_t> event(raw);
                // The top bit only marks events sent by another client.
                if ((event->response_type & 0x7F) != XCB_GE_GENERIC)
                    continue;
                const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(raw);
                if (generic->extension != opcode || generic->event_type != XCB_INPUT_RAW_BUTTON_PRESS)
                    continue;
                const auto* press = reinterpret_cast<const xcb_input_raw_button_press_event_t*>(raw);
                // Raw events carry no pointer position, so the server is asked; the answer is
                // where the pointer is at the reply.
                Reply<xcb_query_pointer_reply_t> pointer(
                    xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr));
                if (!pointer)
                    continue;
                // Taken after the round trip, so take() never waits for the server.
                const std::lock_guard lock(mutex);
                presses.push_back({static_cast<int>(press->detail), press->time, {pointer->root_x, pointer->root_y}});
            }
        }
    }
};

std::unique_ptr<ClickWatch> ClickWatch::start(const char* display, std::string& error)
{
    auto state = std::make_unique<State>();
    const xcb_screen_t* screen = ConnectToScreen(display, state->connection, error);
    if (!screen)
        return nullptr;
    state->root = screen->root;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(state->connection, &xcb_input_id);
    Reply<xcb_input_xi_query_version_reply_t> version;
    if (extension && extension->present)
        version.reset(xcb_input_xi_query_version_reply(state->connection,
                                                       xcb_input_xi_query_version(state->connection, 2, 2), nullptr));
    if (!version || version->major_version < 2) {
        error = "the X server has no XInput 2, which tells where the mouse buttons are pressed";
        return nullptr;
    }
    state->opcode = extension->major_opcode;
    // The request expects the mask words right behind the header; the 1 is their count.
    struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
    } select{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
    // Waits for the server's verdict, so a refusal is known before the thread exists.
    Reply<xcb_generic_error_t> refused(xcb_request_check(
        state->connection, xcb_input_xi_select_events_checked(state->connection, state->root, 1, &select.head)));
    if (refused) {
        error = "the X server refused to report the mouse buttons";
        return nullptr;
    }
    if (pipe(state->wake) != 0) {
        error = "cannot make a pipe for the click watch";
        return nullptr;
    }
    // Moving the unique_ptr leaves the State where it is, so the thread's pointer stays good.
    State* s = state.get();
    s->thread = std::thread([s] { s->run(); });
    return std::unique_ptr<ClickWatch>(new ClickWatch(std::move(state)));
}

ClickWatch::ClickWatch(std::unique_ptr<State> state) : state_(std::move(state))
{}

ClickWatch::~ClickWatch() = default;

std::vector<ButtonPress> ClickWatch::take()
{
    const std::lock_guard lock(state_->mutex);
    return std::exchange(state_->presses, {});
}

void ClickMarks::add(const ButtonPress& press, int32_t frame)
{
    // Other buttons leave the pairing alone: a wheel step between two left clicks does not split a
    // double click.
    if (press.button != 1 && press.button != 3)
        return;
    if (!area_.contains(press.position)) {
        lastWasSingleLeft_ = false;
        return;
    }
    const bool left = press.button == 1;
    if (left && lastWasSingleLeft_ && press.time - lastLeft_.time <= kDoubleClickMs &&
        std::abs(press.position.x - lastLeft_.position.x) <= kDoubleClickDistance &&
        std::abs(press.position.y - lastLeft_.position.y) <= kDoubleClickDistance) {
        // The flag is set only right after a left mark is added, so back() is the first click,
        // which keeps its frame and place. Three quick left clicks give one mark of kind 3 and one
        // of kind 1.
        marks_.back().kind = 3;
        lastWasSingleLeft_ = false;
        return;
    }
    // Stored relative to the area: with its left edge at 100, a press at 130 gives 30.
    marks_.push_back({frame, press.position.x - area_.x, press.position.y - area_.y, left ? 1 : 2});
    lastWasSingleLeft_ = left;
    lastLeft_ = press;
}
