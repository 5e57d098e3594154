// SPDX-License-Identifier: GPL-3.0-or-later
// selfplay-recorder: the recorder's window, for recording without a terminal.
#include "recordui/RecordWindow.h"

#include <QApplication>
#include <QIcon>
#include <csignal>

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
    window.show();
    return app.exec();
}
