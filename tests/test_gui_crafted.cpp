// SPDX-License-Identifier: GPL-3.0-or-later
// Files made to claim or expand to far more than they hold, each through
// every front end as a program of its own: the tool's verify, info, frame,
// sound and export, the thumbnailer and the desktop player (offscreen, in a
// child process of this test). None may abort, take more than 256 MiB above
// what the same front end takes on a valid file of the same picture size,
// run into the guard time, or write more than the file's own size and the
// sound its pictures justify; each says what is wrong.
#include "app/Unit1.h"
#include "platform/GuiMessageBox.h"
#include "platform/MediaTimer.h"
#include "qtdraw/OverlayPaint.h"
#include "support/Crafted.h"
#include "support/Fixtures.h"
#include "ui/Unit2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Guards, not measurements: a front end that reaches one is broken.
constexpr int kGuardSeconds = 10;
constexpr int64_t kMostAboveValidKiB = int64_t{256} << 10;
// What a front end writes of its own beside the track (a PNG, a video of a
// small picture, the thumbnail).
constexpr int64_t kOutputAllowance = int64_t{1} << 20;
// An address-space guard, so that a bomb ends in a failed allocation
// instead of taking the machine's memory (not under the sanitizers, whose
// shadow memory needs far more address space).
constexpr rlim_t kAddressSpaceGuard = rlim_t{6} << 30;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

const char kPlayEnv[] = "SELFPLAY_CRAFTED_PLAY";

struct ChildRun {
    bool exited = false;
    int code = -1;
    int signal = 0;
    bool timedOut = false;
    int64_t peakKiB = 0;
    double seconds = 0;
    std::string output;  // stdout and stderr, its first 256 KiB
    int64_t written = 0; // bytes left in the run's folders
};

int64_t FolderBytes(const std::string& dir)
{
    int64_t total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file(ec))
            total += static_cast<int64_t>(e.file_size(ec));
    return total;
}

// Runs argv with its output collected, each file it writes limited to
// fileLimit bytes, and returns how it ended and its peak memory. The peak
// (wait4's ru_maxrss) counts the forked copy of this process before its
// exec too: the same for the valid file and the crafted ones, so that the
// difference is still what the front end took (under the sanitizers, whose
// own memory makes that copy large, a bomb shows only once it passes it).
ChildRun RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    int64_t fileLimit, const std::string& folder)
{
    ChildRun run;
    int out[2];
    if (pipe(out) != 0)
        return run;
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        rlimit fsize{static_cast<rlim_t>(fileLimit), static_cast<rlim_t>(fileLimit)};
        setrlimit(RLIMIT_FSIZE, &fsize);
        if (!kSanitized) {
            rlimit as{kAddressSpaceGuard, kAddressSpaceGuard};
            setrlimit(RLIMIT_AS, &as);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    const auto deadline = started + std::chrono::seconds(kGuardSeconds);
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200))) < 0 && errno != EINTR)
            break;
        if (p.revents == 0)
            continue;
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        if (run.output.size() < (256u << 10))
            run.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.peakKiB = usage.ru_maxrss;
    run.exited = WIFEXITED(status);
    run.code = run.exited ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.written = FolderBytes(folder);
    return run;
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

const std::vector<std::string> kFrontEnds = {"verify", "info", "frame", "sound", "export", "thumbnailer", "player"};

// Whether the front end reads the part of the file the fault is in, so
// that it must say what is wrong.
bool MustSay(const crafted::File& f, const std::string& frontEnd)
{
    if (f.name.rfind("Rectangle", 0) == 0)
        return frontEnd == "verify" || frontEnd == "frame" || frontEnd == "export" || frontEnd == "player";
    if (f.name == "SoundBombOfTinyChunks")
        return frontEnd == "verify" || frontEnd == "info" || frontEnd == "sound" || frontEnd == "export" ||
               frontEnd == "player";
    if (f.name == "CursorIcon8192")
        return frontEnd == "verify" || frontEnd == "frame" || frontEnd == "export" || frontEnd == "player";
    if (f.name == "IntervalOf0x7fffffff")
        return frontEnd == "verify" || frontEnd == "export";
    // The end texts: every front end that loads the section but the thumbnailer.
    return frontEnd != "thumbnailer";
}

ChildRun RunFrontEnd(const std::string& frontEnd, const crafted::File& f, const std::string& dir)
{
    const std::string out = dir + "/" + frontEnd + "-" + f.name;
    std::filesystem::create_directories(out);
    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", out},
                                                    {"TMPDIR", out},
                                                    {"QT_QPA_PLATFORM", "offscreen"},
                                                    {"SDL_AUDIODRIVER", "dummy"},
                                                    {kPlayEnv, f.path}};
    const std::string tool = SELFPLAY_TOOL;
    std::vector<std::string> argv;
    if (frontEnd == "frame")
        argv = {tool, "frame", f.path, "--frame", "3", "-y", "-o", out + "/frame.png"};
    else if (frontEnd == "sound")
        argv = {tool, "sound", f.path, "-y", "-o", out + "/track.wav"};
    else if (frontEnd == "export")
        argv = {tool, "export", f.path, "-y", "-o", out + "/video.mp4"};
    else if (frontEnd == "thumbnailer")
        argv = {SELFPLAY_THUMBNAILER, f.path, out + "/thumb.png"};
    else if (frontEnd == "player")
        argv = {"/proc/self/exe", "--gtest_filter=CraftedPlayer.PlaysTheFileItIsGiven"};
    else
        argv = {tool, frontEnd, f.path};
    return RunProgram(argv, env, f.size + f.picturesSoundBytes + kOutputAllowance, out);
}

// The messages the player showed, as its child process prints them.
std::vector<std::string> PlayerMessages(const std::string& output)
{
    std::vector<std::string> shown;
    std::size_t at = 0;
    const std::string mark = "shown: ";
    while ((at = output.find(mark, at)) != std::string::npos) {
        const std::size_t end = output.find('\n', at);
        shown.push_back(output.substr(at + mark.size(), end - at - mark.size()));
        at = end;
    }
    return shown;
}

class CraftedFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new fixture::TempDir;
        valid_ = new crafted::File(crafted::WriteValid(dir_->dir()));
        files_ = new std::vector<crafted::File>(crafted::WriteAll(dir_->dir()));
    }
    static void TearDownTestSuite()
    {
        delete files_;
        delete valid_;
        delete dir_;
    }
    static fixture::TempDir* dir_;
    static crafted::File* valid_;
    static std::vector<crafted::File>* files_;
};
fixture::TempDir* CraftedFiles::dir_ = nullptr;
crafted::File* CraftedFiles::valid_ = nullptr;
std::vector<crafted::File>* CraftedFiles::files_ = nullptr;

TEST_F(CraftedFiles, EveryFrontEndStaysWithinWhatTheBytesJustifyAndSaysWhatIsWrong)
{
    for (const std::string& frontEnd : kFrontEnds) {
        const ChildRun base = RunFrontEnd(frontEnd, *valid_, dir_->dir());
        ASSERT_TRUE(base.exited && !base.timedOut) << frontEnd << " on the valid file: " << base.output;
        for (const crafted::File& f : *files_) {
            SCOPED_TRACE(frontEnd + " on " + f.name);
            const ChildRun run = RunFrontEnd(frontEnd, f, dir_->dir());
            std::printf("[ crafted  ] %-12s %-24s exit %3d  peak %7lld KiB (valid %7lld)  %5.2f s  wrote %lld\n",
                        frontEnd.c_str(), f.name.c_str(), run.exited ? run.code : -run.signal,
                        static_cast<long long>(run.peakKiB), static_cast<long long>(base.peakKiB), run.seconds,
                        static_cast<long long>(run.written));
            if (std::getenv("SELFPLAY_CRAFTED_VERBOSE"))
                std::printf("%s\n", run.output.substr(0, 1500).c_str());
            EXPECT_FALSE(run.timedOut) << "still running after " << kGuardSeconds << " s";
            EXPECT_TRUE(run.exited) << "ended by signal " << run.signal << ": " << run.output.substr(0, 2000);
            // Under the sanitizers, a report of theirs in a child is a fault like any other.
            EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output.substr(0, 4000);
            EXPECT_EQ(run.output.find("runtime error:"), std::string::npos) << run.output.substr(0, 4000);
            EXPECT_LE(run.peakKiB, base.peakKiB + kMostAboveValidKiB);
            EXPECT_LE(run.written, f.size + f.picturesSoundBytes + kOutputAllowance);
            if (frontEnd == "player") {
                const std::vector<std::string> shown = PlayerMessages(run.output);
                for (std::size_t i = 0; i < shown.size(); ++i)
                    EXPECT_EQ(std::count(shown.begin(), shown.end(), shown[i]), 1) << "shown twice: " << shown[i];
                const auto says = [&](const std::string& m) { return m.find(f.playerSays) != std::string::npos; };
                if (MustSay(f, frontEnd) && !f.playerSays.empty()) {
                    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), says))
                        << "shown: " << fixture::Join(shown, " | ");
                }
            } else if (MustSay(f, frontEnd)) {
                EXPECT_NE(Lower(run.output).find(f.toolSays), std::string::npos) << run.output.substr(0, 2000);
            }
        }
    }
}

// The same files for the other front ends' tables (the page's in
// tests/web) and for bench/crafted.sh: written into SELFPLAY_CRAFTED_DIR.
TEST(CraftedWriter, WritesTheFilesWhereAsked)
{
    const char* dir = std::getenv("SELFPLAY_CRAFTED_DIR");
    if (!dir)
        GTEST_SKIP() << "SELFPLAY_CRAFTED_DIR names no folder";
    std::filesystem::create_directories(dir);
    crafted::WriteValid(dir);
    for (const crafted::File& f : crafted::WriteAll(dir))
        std::printf("%s %s %lld\n", f.name.c_str(), f.path.c_str(), static_cast<long long>(f.picturesSoundBytes));
}

// The player's side of the table: run by the test above as a program of its
// own (skipped otherwise), it opens the file it is given offscreen, ticks
// every frame and prints each message it would have shown in a box.
TEST(CraftedPlayer, PlaysTheFileItIsGiven)
{
    const char* path = std::getenv(kPlayEnv);
    if (!path)
        GTEST_SKIP() << "run by CraftedFiles with a file to play";
    InstallFontSubstitutions();
    QStringList shown;
    GuiMessageBox::installRecorder(&shown);
    MediaTimer::setHeldForTests(true);
    TPlayForm::screenSizeOverride = QSize(1024, 768);
    {
        auto control = std::make_unique<TControlForm>();
        ControlForm = control.get();
        auto form = std::make_unique<TPlayForm>(QString::fromLocal8Bit(path));
        PlayForm = form.get();
        TPlayForm& f = *form;
        if (!f.isClosed())
            f.FormShow();
        for (int tick = 0; tick < 2 * (f.frameCount + 2) && !f.isClosed() && f.playing.load(); ++tick)
            f.sendPlayFrame();
        if (!f.isClosed())
            f.close();
        form.reset();
        PlayForm = nullptr;
        ControlForm = nullptr;
    }
    for (const QString& m : shown)
        std::printf("shown: %s\n", m.toUtf8().constData());
    std::fflush(stdout);
    GuiMessageBox::installRecorder(nullptr);
    MediaTimer::setHeldForTests(false);
    TPlayForm::screenSizeOverride = QSize();
}

} // namespace
