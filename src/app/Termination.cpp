// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Termination.h"

#include "platform/TempFolder.h"

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

// How long the orderly close may take after a termination signal.
constexpr std::chrono::milliseconds kCloseDeadline(1000);

// Index 0 is the read end and index 1 the write end; -1 marks a pipe that was not opened. Each
// pipe has its own reader, so neither the window's notifier nor the deadline thread can take the
// byte the other waits for.
int orderlyPipe[2] = {-1, -1};
int deadlinePipe[2] = {-1, -1};
std::atomic<bool> requested{false};

void WriteByte(int fd)
{
    if (fd < 0)
        return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
}

// Can interrupt any code on any thread, so it only stores an atomic and writes bytes. errno is put
// back because the interrupted code may be about to read it.
extern "C" void OnTerminationSignal(int)
{
    const int savedErrno = errno;
    requested.store(true);
    WriteByte(orderlyPipe[1]);
    WriteByte(deadlinePipe[1]);
    errno = savedErrno;
}

// The pipe is non-blocking: once it is empty, read returns -1 and the loop ends instead of hanging
// the caller.
void DrainPipe(int fd)
{
    char bytes[64];
    while (::read(fd, bytes, sizeof bytes) > 0) {}
}

// Waits for the first signal, then gives the orderly close its deadline.
void HoldDeadline()
{
    pollfd wanted{deadlinePipe[0], POLLIN, 0};
    // poll does the waiting because a read on this non-blocking pipe would return at once; an
    // interrupted poll starts again.
    while (::poll(&wanted, 1, -1) < 0 && errno == EINTR) {}
    std::this_thread::sleep_for(kCloseDeadline);
    // Still here: the track goes, then the process.
    RemoveSoundFile();
    std::fputs("selfplay: did not close in time after a termination signal; ending now.\n", stderr);
    LeaveProgram(0);
}

} // namespace

void InstallTerminationHandlers()
{
    if (::pipe2(orderlyPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    // Both pipes exist before any handler is installed. Without the second one the orderly close
    // still works, but has no deadline.
    if (::pipe2(deadlinePipe, O_CLOEXEC | O_NONBLOCK) == 0)
        std::thread(HoldDeadline).detach();
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal, &action, nullptr);
    }
}

void WatchTerminationRequests(QObject* context, void (*onRequest)())
{
    if (orderlyPipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(orderlyPipe[0], QSocketNotifier::Read, context);
    // Draining first merges signals that arrived together into one request; bytes left behind
    // would activate the notifier again.
    QObject::connect(notifier, &QSocketNotifier::activated, context, [onRequest] {
        DrainPipe(orderlyPipe[0]);
        onRequest();
    });
}

bool TerminationRequested()
{
    return requested.load();
}

void LeaveProgram(int code)
{
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}
