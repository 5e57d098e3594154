// SPDX-License-Identifier: GPL-3.0-or-later
// selfplay-recorder: the recorder's window, for recording without a terminal.
#include "recordui/RecordWindow.h"
#include "recordui/StopSignals.h"

#include <QApplication>
#include <QIcon>
#include <csignal>
#include <cstdlib>

namespace {

RecordWindow* theWindow = nullptr;

// Qt ends the program with exit() when its X server goes: the recording
// (which has lost the server too) still ends as a whole file.
extern "C" void FinishRecordingAtExit()
{
    if (theWindow)
        theWindow->finishRecording();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("selfplay-recorder"));
    QApplication::setApplicationDisplayName(QStringLiteral("录制屏幕"));
    QApplication::setDesktopFileName(QStringLiteral("selfplay-recorder"));
    QApplication::setWindowIcon(
        QIcon::fromTheme(QStringLiteral("selfplay"), QIcon(QStringLiteral(":/icons/hicolor/48x48/apps/selfplay.png"))));
    // A lost X server is a failed write for the recording to end, not a death.
    std::signal(SIGPIPE, SIG_IGN);
    RecordWindow window;
    EndOnStopSignals(window);
    theWindow = &window;
    std::atexit(FinishRecordingAtExit);
    window.show();
    const int status = app.exec();
    theWindow = nullptr;
    return status;
}
