// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QObject>

// SIGTERM, SIGINT and SIGHUP close the player as its exit command does.
//
// The signal handler only writes a byte to two pipes. The user-interface
// thread reads one through a socket notifier and closes the window in order
// (timers, sound device, track). A small thread reads the other and holds a
// deadline: a player that has not ended a second after the signal (stuck in
// a long section load, or in a window system that does not answer) removes
// its track folder and ends there, so that a session's logout never has to
// kill it and nothing is left behind.
//
// Installed before the sound library starts: it would otherwise take SIGINT
// and SIGTERM for an event queue nobody reads. A signal ignored by whoever
// started us (nohup) stays ignored.
void InstallTerminationHandlers();

// Connects the orderly close to the running application: onRequest runs on
// the user-interface thread for each termination signal. Call once the
// QApplication exists.
void WatchTerminationRequests(QObject* context, void (*onRequest)());

// True once a termination signal has arrived.
bool TerminationRequested();

// Ends the process with code without tearing the window system's connection
// down: the display server and the kernel take back what it holds. The
// orderly teardown of Qt's Wayland client can wait for ever on its event
// thread (a read prepared by the main thread and never finished), which left
// the player running after SIGTERM on a busy machine. Flushes stdio first.
[[noreturn]] void LeaveProgram(int code);
