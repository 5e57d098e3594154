// SPDX-License-Identifier: GPL-3.0-or-later
// The player under a real Wayland compositor: weston's headless back end with
// a private runtime folder and socket. It shows its first picture in the
// window styles the recordings ask for (full screen, or a bordered window at
// coordinates, which Wayland does not let a client choose, with the control
// window), says nothing on stderr about what the protocol does not allow,
// and closes on its exit command and on SIGTERM.
#include "support/Fixtures.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

using fixture::Section;

// Only a guard against a hang on a loaded machine.
constexpr int kHangGuardMs = 60000;

// Fixture that runs a private weston and the player as its client. SetUp brings the compositor up,
// a test calls write, start and finishes in that order, and TearDown ends whatever still runs. The
// two folders are declared before the processes, so they are destroyed after them and outlive both
// programs.
class Wayland : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString weston = QStandardPaths::findExecutable(QStringLiteral("weston"));
        if (weston.isEmpty())
            GTEST_SKIP() << "weston is not installed: the Wayland start is not checked";
        socket = QStringLiteral("selfplay-test-%1").arg(::getpid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.dir()));
        // With neither display variable set, weston sees nothing of the desktop session the tests
        // may be run from.
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("DISPLAY"));
        compositor.setProcessEnvironment(env);
        compositor.setProcessChannelMode(QProcess::MergedChannels);
        compositor.start(weston, {QStringLiteral("--backend=headless-backend.so"), QStringLiteral("--socket=") + socket,
                                  QStringLiteral("--idle-time=0"), QStringLiteral("--width=1280"),
                                  QStringLiteral("--height=800")});
        const QString socketPath = QString::fromStdString(runtime.path(socket.toStdString()));
        // The socket's file is the sign that weston accepts clients. It is looked for every 20 ms,
        // so 60000 ms allows at most 3000 sleeps.
        for (int waited = 0; waited < kHangGuardMs && !QFileInfo::exists(socketPath); waited += 20) {
            if (compositor.state() == QProcess::NotRunning)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A machine where weston cannot run skips the test instead of failing it. The test body is
        // then left out, but TearDown still runs.
        if (compositor.state() == QProcess::NotRunning || !QFileInfo::exists(socketPath))
            GTEST_SKIP() << "weston cannot start here, so the Wayland start is not checked:\n"
                         << compositor.readAll().toStdString();
    }

    void TearDown() override
    {
        // The player goes first, since it is a client of the compositor and would lose its
        // connection if weston ended before it.
        for (QProcess* p : {&player, &compositor}) {
            if (p->state() == QProcess::NotRunning)
                continue;
            p->terminate();
            if (!p->waitForFinished(kHangGuardMs)) {
                p->kill();
                p->waitForFinished();
            }
        }
    }

    // Each call writes to the same path, so the player of an earlier recording must have ended
    // before the next call.
    std::string write(const Section& s)
    {
        const std::string path = dir.path("rec.selfplay");
        const auto written = fixture::WriteRecording(path, {s});
        EXPECT_TRUE(written.ok) << written.error;
        return path;
    }

    // An ASSERT that fails in here leaves only this method, not the test that called it.
    void start(const std::string& recording, bool firstPictureHook)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.dir()));
        // The player's temporary files land in the runtime folder, where the SIGTERM test looks
        // for the unpacked track.
        env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(runtime.dir()));
        env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
        env.remove(QStringLiteral("DISPLAY"));
        if (firstPictureHook)
            env.insert(QStringLiteral("SELFPLAY_BENCH_FIRST_PICTURE"), QStringLiteral("1"));
        else
            env.remove(QStringLiteral("SELFPLAY_BENCH_FIRST_PICTURE"));
        player.setProcessEnvironment(env);
        // Runs in the child before the player is executed. An ignored signal stays ignored across
        // exec, so without this a test runner that ignores SIGTERM would pass that on to the
        // player.
        player.setChildProcessModifier([] { std::signal(SIGTERM, SIG_DFL); });
        player.start(QStringLiteral(SELFPLAY_PLAYER_PATH), {QString::fromStdString(recording)});
        ASSERT_TRUE(player.waitForStarted()) << player.errorString().toStdString();
    }

    // False means the player had to be killed after the time limit; either way no process is left
    // for the next start.
    bool finishes()
    {
        if (player.waitForFinished(kHangGuardMs))
            return true;
        player.kill();
        player.waitForFinished();
        return false;
    }

    fixture::TempDir dir;
    fixture::TempDir runtime;
    QString socket;
    QProcess compositor;
    QProcess player;
};

// The lines of the player's stderr apart from its first-picture report.
QStringList Complaints(const QString& err)
{
    // Skipping empty parts keeps the newline that ends the report from counting as a complaint: a
    // lone report line gives an empty list.
    QStringList lines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.removeIf([](const QString& l) { return l.startsWith(QLatin1String("selfplay: first picture at ")); });
    return lines;
}

// Sets only the frame count; the window style is whatever a default Section holds.
Section FullScreen()
{
    Section s;
    s.frames = 6;
    return s;
}

// A bordered, normal window placed at coordinates, with the control window.
Section PlacedWindow()
{
    Section s = FullScreen();
    s.settings.fullScreen = 0;
    s.settings.maximized = 0;
    s.settings.border = 1;
    s.settings.positionMode = 1;
    s.settings.left = 40;
    s.settings.top = 30;
    s.settings.controlWindowEnabled = 1;
    s.settings.controlWindowAtStart = 1;
    return s;
}

TEST_F(Wayland, FirstPictureShownWithoutComplaints)
{
    const std::pair<const char*, Section> cases[] = {{"full screen", FullScreen()}, {"placed window", PlacedWindow()}};
    for (const auto& [name, section] : cases) {
        SCOPED_TRACE(name);
        start(write(section), /*firstPictureHook*/ true);
        ASSERT_TRUE(finishes()) << "no first picture under Wayland";
        const QString err = QString::fromUtf8(player.readAllStandardError());
        EXPECT_TRUE(err.contains(QLatin1String("selfplay: first picture at "))) << err.toStdString();
        EXPECT_EQ(player.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(player.exitCode(), 0) << err.toStdString();
        const QStringList lines = Complaints(err);
        EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(Wayland, SigtermClosesAPlayingWindow)
{
    Section s = PlacedWindow();
    // Looping without automatic exit keeps the recording from ending by itself, so the signal is
    // what closes the player.
    s.settings.loop = 1;
    s.settings.autoExit = 0;
    s.wav = fixture::MakeWav();
    start(write(s), /*firstPictureHook*/ false);
    // Playing once its track is unpacked into its private folder.
    const QString folder = QString::fromStdString(runtime.dir()) + QStringLiteral("/selfplay-%1").arg(::getuid());
    bool playing = false;
    for (int waited = 0; waited < kHangGuardMs && !playing && player.state() != QProcess::NotRunning; waited += 20) {
        // For user 1000 and player process 4321 this is selfplay-1000/4321/kesp.wav in the runtime
        // folder.
        playing = QFileInfo::exists(folder + QStringLiteral("/%1/kesp.wav").arg(player.processId()));
        if (!playing)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(playing) << player.readAllStandardError().toStdString();
    player.terminate();
    ASSERT_TRUE(finishes()) << "still running after SIGTERM";
    // A process ended by SIGTERM's default action would count as CrashExit, so NormalExit shows
    // that the player caught the signal and shut down itself.
    EXPECT_EQ(player.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(player.exitCode(), 0);
    const QStringList lines = Complaints(QString::fromUtf8(player.readAllStandardError()));
    EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
}

} // namespace
