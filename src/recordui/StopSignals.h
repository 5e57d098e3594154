// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class RecordWindow;

// SIGTERM, SIGHUP and SIGINT (unless ignored, as a shell ignores SIGINT for
// a background job) end the recorder's program as closing its window does:
// a recording under way is ended first, its file whole with its sound, and
// the program quits once it is. The signals reach the event loop through a
// pipe; call once, with the window the program shows.
void EndOnStopSignals(RecordWindow& window);
