// SPDX-License-Identifier: GPL-3.0-or-later
#include "recordui/StopSignals.h"

#include "recordui/RecordWindow.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A byte a signal, read in the event loop.
int stopPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int)
{
    // The handler can interrupt code between a failed call and its check of errno, so the value is
    // put back.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(stopPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

void EndOnStopSignals(RecordWindow& window)
{
    if (stopPipe[0] < 0 && pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
        char bytes[64];
        // Empties the pipe, so several signals at once cause one close. The read end is
        // non-blocking, so the loop ends when nothing is left.
        while (read(stopPipe[0], bytes, sizeof bytes) > 0) {}
        // Closing while recording ends the recording, and the window once its file is whole.
        if (window.recording())
            window.close();
        else
            QCoreApplication::quit();
    });
    // Handlers are installed after the pipe and its notifier exist, so a signal has somewhere to
    // write.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
}
