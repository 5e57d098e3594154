// SPDX-License-Identifier: GPL-3.0-or-later
// The player's entry: plays the recording appended to the program itself, or
// the recording file named as the first argument.
#include "app/ChooseRecording.h"
#include "app/Termination.h"
#include "app/Unit1.h"

#include "engine/Overlay.h"
#include "platform/GuiMessageBox.h"
#include "platform/TempFolder.h"
#include "ui/ProgramIcon.h"
#include "ui/Unit2.h"

#include "Version.h"

#include <QApplication>
#include <cstdio>
#include <cstring>

namespace {

void OnTerminationRequest()
{
    if (PlayForm)
        PlayForm->requestClose();
    else
        QCoreApplication::exit(0); // ends the file dialog or message box of the start
}

// The command line as the range parser reads it: everything after the
// program name (after the recording's name when one is given).
QByteArray JoinArguments(const QStringList& arguments, int from)
{
    QStringList rest = arguments.mid(from);
    return rest.join(QLatin1Char(' ')).toLocal8Bit().left(1023);
}

bool HasDisplay()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty())
        return true;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("selfplay %s\n", SELFPLAY_VERSION);
        return 0;
    }
    if (!HasDisplay()) {
        std::fprintf(stderr,
                     "selfplay needs a display. Without one, run it under a virtual X server, for example:\n"
                     "  xvfb-run -a -s \"-screen 0 1280x800x24\" %s [RECORDING]\n",
                     argc > 0 ? argv[0] : "selfplay");
        return 2;
    }
    InstallTerminationHandlers();
    // Players that were killed left their track folders behind.
    RemoveFoldersOfEndedPlayers();
    QApplication application(argc, argv);
    WatchTerminationRequests(&application, &OnTerminationRequest);
    QGuiApplication::setDesktopFileName(QStringLiteral("selfplay"));
    QApplication::setWindowIcon(ProgramIcon());
    InstallQtTranslations();
    InstallFontSubstitutions();
    const QStringList arguments = QCoreApplication::arguments();

    int rangeFrom = 1;
    const QString recording = StartingRecording(QCoreApplication::applicationFilePath(), arguments, &rangeFrom);
    if (TerminationRequested())
        LeaveProgram(0);
    if (recording.isEmpty()) {
        std::fprintf(stderr, "selfplay: no recording is appended to this player and none was chosen.\n"
                             "Usage: selfplay RECORDING [playfromto(a,b)]\n");
        LeaveProgram(1);
    }
    commandLine = JoinArguments(arguments, rangeFrom);

    int result = 1;
    {
        TPlayForm::quitOnClose = true;
        TPlayForm playForm(recording);
        PlayForm = &playForm;
        TControlForm controlForm;
        ControlForm = &controlForm;
        if (playForm.recordingFile) { // else FormCreate has said why
            playForm.show();
            result = application.exec();
        }
        ControlForm = nullptr;
        PlayForm = nullptr;
    }
    // The windows have closed, their timers, sound device and track are gone.
    LeaveProgram(result);
}
