// SPDX-License-Identifier: GPL-3.0-or-later
#include "Player.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

// The line the player prints on stderr when its first picture is shown,
// followed by CLOCK_MONOTONIC in milliseconds, when the environment holds
// kFirstPictureHook=1; it quits right after.
constexpr const char* kFirstPictureHook = "SELFPLAY_BENCH_FIRST_PICTURE";
constexpr const char* kFirstPictureLine = "selfplay: first picture at ";

// In a forked child: runs argv[0] with argv; returns only when that fails.
void ExecArguments(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
}

// A child process with its stderr on a pipe; killed and reaped on destruction.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        // Closed by the exec itself: until it is, the child is a copy of this
        // process and its resident set (VmHWM) is ours, not the player's.
        int gate[2];
        if (pipe2(gate, O_CLOEXEC) != 0) {
            close(fds[0]);
            close(fds[1]);
            return;
        }
        started_ = Clock::now();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDERR_FILENO);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            for (const std::string& e : env)
                putenv(const_cast<char*>(e.c_str()));
            ExecArguments(argv);
            const char failed = 1;
            (void)!write(gate[1], &failed, 1);
            _exit(127);
        }
        close(fds[1]);
        close(gate[1]);
        err_ = fds[0];
        char failed = 0;
        ssize_t n;
        while ((n = read(gate[0], &failed, 1)) < 0 && errno == EINTR) {}
        close(gate[0]);
        if (pid_ > 0 && n != 0) { // the exec failed
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    ~Child()
    {
        stop();
        if (err_ >= 0)
            close(err_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    const std::string& stderrText() const { return text_; }

    // Reads stderr until `line` appears (returns the rest of that line),
    // the child ends, or the time runs out.
    std::optional<std::string> waitForLine(const std::string& line, double seconds)
    {
        const auto until =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < until) {
            if (const auto at = text_.find(line); at != std::string::npos) {
                const auto end = text_.find('\n', at);
                if (end != std::string::npos)
                    return text_.substr(at + line.size(), end - at - line.size());
            }
            pollfd p{err_, POLLIN, 0};
            const int ms =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
            if (poll(&p, 1, std::max(ms, 1)) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(err_, buffer, sizeof buffer);
            if (n <= 0)
                return std::nullopt; // the child closed stderr: it ended
            text_.append(buffer, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

    // Drains stderr without blocking.
    void drain()
    {
        pollfd p{err_, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = read(err_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    bool alive() const
    {
        // Still there and not a zombie.
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        return pid_ > 0 && close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    }

    // CPU seconds (user + system) so far, from /proc.
    double cpuSeconds() const
    {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos)
            return -1;
        // Fields after the name: state is field 3; utime 14 and stime 15.
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stod(field);
            if (i == 15)
                stime = std::stod(field);
        }
        return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // Ends the child (if still running) and returns its peak resident set as
    // last sampled. (wait4's ru_maxrss will not do: after fork and exec it
    // still counts the resident set of the parent at the fork.)
    int64_t stop()
    {
        if (pid_ <= 0)
            return peak_;
        sample();
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 40 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(pid_, SIGKILL);
        }
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return peak_;
    }

    // Keeps the highest VmHWM seen.
    void sample() { peak_ = std::max(peak_, peakFromProc()); }

    // Bytes the child has read so far (/proc/PID/io rchar).
    int64_t bytesRead() const
    {
        std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
        std::string key;
        while (io >> key) {
            if (key == "rchar:") {
                int64_t n = 0;
                io >> n;
                return n;
            }
            io.ignore(1 << 20, '\n');
        }
        return -1;
    }

    // Waits up to `seconds` for the child to end by itself, sampling its
    // peak resident set meanwhile.
    bool waitForEnd(double seconds)
    {
        const auto until =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < until) {
            drain();
            sample();
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    int64_t peakFromProc() const { return PeakRssOf(std::to_string(pid_)); }

private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::string text_;
    Clock::time_point started_;
    int64_t peak_ = -1;
};

std::vector<std::string> PlayerEnvironment(const std::string& tempDir)
{
    return {"QT_QPA_PLATFORM=offscreen", "SDL_AUDIODRIVER=dummy", "XDG_RUNTIME_DIR=" + tempDir, "TMPDIR=" + tempDir};
}

std::string PrivateTemp()
{
    const std::string dir = QDir::tempPath().toStdString() + "/selfplay-bench-" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
    return dir;
}

// Seconds from the fork to the first picture, or nullopt.
std::optional<double> FirstPicture(const std::string& player, const std::string& recording, const std::string& temp,
                                   QString* note)
{
    std::vector<std::string> env = PlayerEnvironment(temp);
    env.push_back(std::string(kFirstPictureHook) + "=1");
    Child child({player, recording}, env);
    if (!child.ok()) {
        *note = QStringLiteral("cannot start the player");
        return std::nullopt;
    }
    const auto line = child.waitForLine(kFirstPictureLine, 30);
    if (!line) {
        *note = QStringLiteral("the player printed no \"%1<ms>\" line with %2=1 (hook missing)")
                    .arg(QString::fromLatin1(kFirstPictureLine), QString::fromLatin1(kFirstPictureHook));
        return std::nullopt;
    }
    const double shownMs = std::stod(*line);
    const double startMs = std::chrono::duration<double, std::milli>(child.started().time_since_epoch()).count();
    return (shownMs - startMs) / 1000;
}

} // namespace

std::string PlayerPath()
{
#ifdef SELFPLAY_PLAYER_PATH
    if (QFileInfo(QStringLiteral(SELFPLAY_PLAYER_PATH)).isExecutable())
        return SELFPLAY_PLAYER_PATH;
#endif
    return {};
}

PlayerFigures MeasurePlayer(const std::string& player, const std::string& longRecording,
                            const std::string& tinyRecording, int runs, double playSeconds, int32_t seekFrame)
{
    PlayerFigures fig;
    fig.ran = true;
    const std::string temp = PrivateTemp();

    std::vector<double> longTimes, tinyTimes;
    for (int i = 0; i < runs; ++i) {
        const auto tiny = FirstPicture(player, tinyRecording, temp, &fig.note);
        const auto full = tiny ? FirstPicture(player, longRecording, temp, &fig.note) : std::nullopt;
        if (!tiny || !full)
            break;
        tinyTimes.push_back(*tiny);
        longTimes.push_back(*full);
    }
    if (!longTimes.empty()) {
        fig.firstPictureLong = Median(longTimes);
        fig.firstPictureTiny = Median(tinyTimes);
    }

    // CPU share: from a few seconds after the start (sound extracted, first
    // frames shown) over playSeconds of playing.
    Child child({player, longRecording}, PlayerEnvironment(temp));
    if (child.ok()) {
        constexpr double kSettle = 5;
        std::this_thread::sleep_for(std::chrono::duration<double>(kSettle));
        const double cpu0 = child.cpuSeconds();
        const int64_t read0 = child.bytesRead();
        const auto wall0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(playSeconds));
        child.drain();
        const double cpu1 = child.cpuSeconds();
        const int64_t read1 = child.bytesRead();
        const double wall = SecondsSince(wall0);
        const bool alive = child.alive();
        const int64_t peak = child.stop();
        if (alive && cpu0 >= 0 && cpu1 >= 0) {
            fig.cpuShare = (cpu1 - cpu0) / wall;
            fig.playSeconds = wall;
            fig.peakRssPlaying = peak;
            fig.bytesReadPlaying = read0 >= 0 && read1 >= 0 ? read1 - read0 : -1;
        } else {
            fig.note += (fig.note.isEmpty() ? QString() : QStringLiteral("; ")) +
                        QStringLiteral("the player ended before %1 s of playing: %2")
                            .arg(playSeconds)
                            .arg(QString::fromStdString(child.stderrText()).trimmed().left(200));
        }
    }

    // Memory while seeking: a range start makes the player seek before it
    // plays (from the index point before it, replaying up to it).
    fig.seekFrame = seekFrame;
    Child seeking(
        {player, longRecording, "playfromto(" + std::to_string(seekFrame) + "," + std::to_string(seekFrame + 20) + ")"},
        PlayerEnvironment(temp));
    if (seeking.ok()) {
        seeking.waitForEnd(20);
        fig.peakRssSeeking = seeking.stop();
    }
    QDir(QString::fromStdString(temp)).removeRecursively();
    return fig;
}

int64_t ChildPeakRss(const std::vector<std::string>& arguments, QString* error)
{
    std::vector<std::string> argv{QCoreApplication::applicationFilePath().toStdString()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = QStringLiteral("no pipe");
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        ExecArguments(argv);
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) {
        *error = QStringLiteral("child failed");
        return -1;
    }
    return std::stoll(out);
}

} // namespace bench
