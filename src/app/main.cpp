// SPDX-License-Identifier: GPL-3.0-or-later
// The player's entry: plays the recording appended to the program itself, or
// the recording file named as the first argument.
#include "app/ChooseRecording.h"
#include "app/Unit1.h"

#include "engine/Overlay.h"
#include "platform/GuiMessageBox.h"
#include "ui/ProgramIcon.h"
#include "ui/Unit2.h"

#include "Version.h"

#include <QApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// The termination signals reach the user-interface thread through this
// pipe: the handler only writes a byte, a socket notifier reads it.
int signalPipe[2] = {-1, -1};
bool terminationRequested = false;

extern "C" void OnTerminationSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

// SIGTERM, SIGINT and SIGHUP close the player as its exit command does.
// Installed before the sound library starts: it would otherwise take SIGINT
// and SIGTERM for an event queue nobody reads, and the player would ignore
// them. A signal ignored by whoever started us (nohup) stays ignored.
void InstallTerminationHandlers()
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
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

void OnTerminationRequest()
{
    char bytes[64];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {}
    terminationRequested = true;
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
    QApplication application(argc, argv);
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (signalPipe[0] >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &OnTerminationRequest);
    }
    QGuiApplication::setDesktopFileName(QStringLiteral("selfplay"));
    QApplication::setWindowIcon(ProgramIcon());
    InstallQtTranslations();
    InstallFontSubstitutions();
    const QStringList arguments = QCoreApplication::arguments();

    QString recording = QCoreApplication::applicationFilePath();
    int rangeFrom = 1;
    if (arguments.size() > 1 && QFileInfo(arguments[1]).isFile()) {
        recording = arguments[1];
        rangeFrom = 2;
    }
    commandLine = JoinArguments(arguments, rangeFrom);

    if (!IsRecording(recording)) {
        // A bare player (nothing appended) or a file that is no recording.
        const bool bare = recording == QCoreApplication::applicationFilePath();
        recording = ChooseRecording(bare ? QString() : recording);
        if (terminationRequested)
            return 0;
        if (recording.isEmpty()) {
            std::fprintf(stderr, "selfplay: no recording is appended to this player and none was chosen.\n"
                                 "Usage: selfplay RECORDING [playfromto(a,b)]\n");
            return 1;
        }
    }
    if (terminationRequested)
        return 0;

    TPlayForm::quitOnClose = true;
    TPlayForm playForm(recording);
    PlayForm = &playForm;
    TControlForm controlForm;
    ControlForm = &controlForm;
    if (!playForm.recordingFile)
        return 1; // FormCreate has said why
    playForm.show();
    const int result = application.exec();
    ControlForm = nullptr;
    PlayForm = nullptr;
    return result;
}
