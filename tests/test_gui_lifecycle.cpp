// SPDX-License-Identifier: GPL-3.0-or-later
// The player as a program: how it ends. Run offscreen with SDL's dummy sound
// on recordings made with our writer, in a private runtime folder so that its
// sound track can be looked for.
#include "support/Fixtures.h"

#include "Version.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using fixture::Section;

// Long enough for a slow, loaded machine; only a guard against a hang.
constexpr int kHangGuardMs = 60000;

// The player this build made (SELFPLAY_PLAYER names another).
QString PlayerPath()
{
    const QString named = qEnvironmentVariable("SELFPLAY_PLAYER");
    return named.isEmpty() ? QStringLiteral(SELFPLAY_PLAYER_PATH) : named;
}

double MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

class PlayerProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QFileInfo(PlayerPath()).isExecutable())
            GTEST_FAIL() << "the player is not built at " << PlayerPath().toStdString();
    }

    void TearDown() override
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }

    // A recording with sound; looping ones play until they are stopped.
    std::string write(bool loop, int32_t frameInterval = 100, int sections = 1)
    {
        Section s;
        s.frames = 10;
        s.frameInterval = frameInterval;
        s.wav = fixture::MakeWav();
        s.settings.loop = loop ? 1 : 0;
        s.settings.autoExit = loop ? 0 : 1;
        const std::string path = dir.path("rec.rec");
        const auto written = fixture::WriteRecording(path, std::vector<Section>(static_cast<std::size_t>(sections), s),
                                                     fixture::ProgramImage(64));
        EXPECT_TRUE(written.ok) << written.error;
        return path;
    }

    void start(const std::string& recording, bool firstPictureHook = false)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.dir()));
        env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(runtime.dir()));
        if (firstPictureHook)
            env.insert(QStringLiteral("SELFPLAY_BENCH_FIRST_PICTURE"), QStringLiteral("1"));
        else
            env.remove(QStringLiteral("SELFPLAY_BENCH_FIRST_PICTURE"));
        process.setProcessEnvironment(env);
        // Whoever runs the tests may ignore some of these signals; the player
        // keeps an ignored signal ignored, so it starts with the defaults here.
        process.setChildProcessModifier([] {
            for (const int signal : {SIGTERM, SIGINT, SIGHUP})
                std::signal(signal, SIG_DFL);
        });
        process.start(PlayerPath(), {QString::fromStdString(recording)});
        ASSERT_TRUE(process.waitForStarted()) << process.errorString().toStdString();
        pid = process.processId();
    }

    // The player's private folder and the sound track in it.
    QString trackFolder() const
    {
        return QString::fromStdString(runtime.dir()) + QStringLiteral("/selfplay-%1/%2").arg(::getuid()).arg(pid);
    }

    bool waitForTrack()
    {
        const QString track = trackFolder() + QStringLiteral("/kesp.wav");
        for (int waited = 0; waited < kHangGuardMs; waited += 10) {
            if (QFileInfo::exists(track))
                return true;
            if (process.state() == QProcess::NotRunning)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits for the end; false when it hung (it is killed then).
    bool finishes()
    {
        if (process.waitForFinished(kHangGuardMs))
            return true;
        process.kill();
        process.waitForFinished();
        return false;
    }

    std::string errorOutput() { return process.readAllStandardError().toStdString(); }

    fixture::TempDir dir;
    fixture::TempDir runtime;
    QProcess process;
    qint64 pid = 0; // of the last start
};

class TerminationSignal : public PlayerProcess, public ::testing::WithParamInterface<int> {};

TEST_P(TerminationSignal, ClosesThePlayerLikeItsExitCommand)
{
    start(write(/*loop*/ true));
    ASSERT_TRUE(waitForTrack()) << errorOutput();
    const QString folder = trackFolder();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), GetParam()), 0);
    ASSERT_TRUE(finishes()) << "still running after the signal";
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "ended by the signal itself";
    EXPECT_EQ(process.exitCode(), 0) << errorOutput();
    EXPECT_FALSE(QFileInfo::exists(folder)) << "the private folder with the track is left behind";
}

INSTANTIATE_TEST_SUITE_P(Player, TerminationSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// A frame tick that ends a section stops the timers (to close, or to switch
// to the next section) while the cursor timer may be waiting for its glide
// step to be handled: at 40 ms both timers share one period, at 100 ms every
// other glide step falls on a frame.
TEST_F(PlayerProcess, ExitsAtTheEndWhenTheRecordingSaysSo)
{
    const struct {
        int32_t interval;
        int sections;
    } cases[] = {{40, 1}, {100, 1}, {40, 2}};
    for (const auto& c : cases) {
        start(write(/*loop*/ false, c.interval, c.sections));
        ASSERT_TRUE(waitForTrack()) << errorOutput();
        const QString folder = trackFolder();
        ASSERT_TRUE(finishes()) << "still playing a recording that asks to exit at its end, frame interval "
                                << c.interval << ", sections " << c.sections;
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << c.interval;
        EXPECT_EQ(process.exitCode(), 0) << c.interval << ": " << errorOutput();
        EXPECT_FALSE(QFileInfo::exists(folder)) << c.interval;
    }
}

TEST_F(PlayerProcess, FirstPictureHookReportsThePaintAndQuits)
{
    const std::string recording = write(/*loop*/ true);
    const double before = MonotonicMs();
    start(recording, /*firstPictureHook*/ true);
    ASSERT_TRUE(finishes()) << "a looping recording must end once the first picture is reported";
    const double after = MonotonicMs();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    const QString text = QString::fromLocal8Bit(process.readAllStandardError());
    const QString line = QStringLiteral("selfplay: first picture at ");
    const qsizetype at = text.indexOf(line);
    ASSERT_GE(at, 0) << text.toStdString();
    EXPECT_EQ(text.count(line), 1) << text.toStdString();
    const QString value = text.mid(at + line.size()).section(QLatin1Char('\n'), 0, 0);
    bool ok = false;
    const double shown = value.toDouble(&ok);
    ASSERT_TRUE(ok) << value.toStdString();
    // The same clock as ours: between the start and the end of the process.
    EXPECT_GE(shown, before);
    EXPECT_LE(shown, after);
    EXPECT_FALSE(QFileInfo::exists(trackFolder()));
}

// A pid that no process has: a child that has ended and been waited for.
pid_t EndedProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Players that were killed left their folders with their tracks; the next
// player removes those, and only those.
TEST_F(PlayerProcess, FoldersOfKilledPlayersAreRemovedAtStart)
{
    const QString user = QString::fromStdString(runtime.dir()) + QStringLiteral("/selfplay-%1").arg(::getuid());
    ASSERT_TRUE(QDir().mkpath(user));
    ASSERT_EQ(::chmod(QFile::encodeName(user).constData(), 0700), 0);
    const auto folderWithTrack = [](const QString& folder) {
        EXPECT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(fixture::WriteBytes((folder + QStringLiteral("/kesp.wav")).toStdString(), {1, 2, 3}));
    };
    const QString dead = user + QStringLiteral("/%1").arg(EndedProcess());
    folderWithTrack(dead);
    const QString alive = user + QStringLiteral("/%1").arg(::getpid()); // this test is running
    folderWithTrack(alive);
    const QString elsewhere = QString::fromStdString(dir.path("elsewhere"));
    folderWithTrack(elsewhere);
    const QString linked = user + QStringLiteral("/%1").arg(EndedProcess());
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(linked).constData()), 0);
    const QString notAPlayer = user + QStringLiteral("/notes");
    folderWithTrack(notAPlayer);

    start(write(/*loop*/ true), /*firstPictureHook*/ true);
    ASSERT_TRUE(finishes()) << errorOutput();
    EXPECT_EQ(process.exitCode(), 0) << errorOutput();
    EXPECT_FALSE(QFileInfo::exists(dead)) << "the folder of an ended player stays";
    EXPECT_TRUE(QFileInfo::exists(alive + QStringLiteral("/kesp.wav"))) << "a running player's track was removed";
    EXPECT_TRUE(QFileInfo::exists(elsewhere + QStringLiteral("/kesp.wav"))) << "a link was followed";
    EXPECT_TRUE(QFileInfo::exists(notAPlayer + QStringLiteral("/kesp.wav")));
    EXPECT_FALSE(QFileInfo::exists(trackFolder())) << "the player left its own folder behind";
}

// --version answers before anything needs a display or a recording.
TEST_F(PlayerProcess, VersionIsPrintedWithoutADisplay)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        env.remove(QString::fromLatin1(name));
    process.setProcessEnvironment(env);
    process.start(PlayerPath(), {QStringLiteral("--version")});
    ASSERT_TRUE(finishes());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << errorOutput();
    EXPECT_EQ(process.readAllStandardOutput().toStdString(), std::string("selfplay ") + SELFPLAY_VERSION + "\n");
}

} // namespace
