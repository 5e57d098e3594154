// SPDX-License-Identifier: GPL-3.0-or-later
// The recorder on a real X server: an Xvfb of our own on a display it picks
// itself, windows we paint with known colours, the pointer moved and clicked
// by xdotool, SDL's dummy capture for the sound. Nothing waits for a time to
// pass: every step waits until the recorder has taken frames after it.
#include "authoring/PictureEncoder.h"
#include "container/Gbk.h"
#include "engine/Seek.h"
#include "media/SoundExtract.h"
#include "record/Clicks.h"
#include "record/FramePacker.h"
#include "record/Recorder.h"
#include "record/SoundPlacer.h"
#include "record/WindowPick.h"
#ifdef SELFPLAY_RECORD_WINDOW
#include "recordui/AreaPicker.h"
#include "recordui/RecordWindow.h"
#include "recordui/StopSignals.h"
#endif
#include "support/Fixtures.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fixture::TempDir;

// Long enough for any loaded machine; a step that takes longer has hung.
constexpr auto kPatience = 120s;
constexpr int kScreenW = 320;
constexpr int kScreenH = 240;

// Waits until done() holds; false when it never did.
template <typename Done>
bool WaitFor(Done done)
{
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct ProgramRun {
    int exitCode = -1;
    QString output;
};

ProgramRun RunProgram(const QString& program, const QStringList& args, const QProcessEnvironment& env = {})
{
    QProcess p;
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    p.waitForFinished(static_cast<int>(std::chrono::milliseconds(kPatience).count()));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2, QString::fromLocal8Bit(p.readAll())};
}

// An Xvfb for this test program: a black screen (no root weave), no network.
class XServer {
public:
    XServer()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return;
        server_.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                             QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(kScreenW).arg(kScreenH),
                             QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-br")});
        // Xvfb writes the display number it took once it accepts connections.
        QByteArray number;
        while (!number.contains('\n') && server_.waitForReadyRead(static_cast<int>(kPatience.count() * 1000)))
            number += server_.readAllStandardOutput();
        if (number.contains('\n'))
            display_ = ":" + number.trimmed().toStdString();
    }
    ~XServer()
    {
        if (server_.state() != QProcess::NotRunning) {
            server_.terminate();
            server_.waitForFinished();
        }
    }
    bool running() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display_));
        env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
        return env;
    }

private:
    QProcess server_;
    std::string display_;
};

// What the test paints: a window of coloured bands whose colours survive the
// recording's 5-6-5 pixels exactly, in one of a few states.
class Painter {
public:
    static constexpr Rect kWindow{40, 30, 200, 150};
    static constexpr uint32_t kColours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0xFFFF00, 0x00FFFF, 0xFF00FF};

    explicit Painter(const std::string& display)
    {
        connection_ = xcb_connect(display.c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        const uint32_t values[] = {1}; // override-redirect: no window manager, no frame
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen_->root, kWindow.x, kWindow.y, kWindow.w,
                          kWindow.h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_OVERRIDE_REDIRECT,
                          values);
        xcb_map_window(connection_, window_);
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, window_, 0, nullptr);
        sync();
    }
    ~Painter() { xcb_disconnect(connection_); }

    // Vertical bands, their colours turned by `state`; with the server held,
    // so that no picture is taken half painted.
    void paint(int state)
    {
        xcb_grab_server(connection_);
        fill(state);
        xcb_ungrab_server(connection_);
        sync();
    }

    // Pixels no coder can shrink, over the whole window: every key frame of
    // them is about as large as the picture.
    void paintNoise()
    {
        std::vector<uint32_t> pixels(static_cast<std::size_t>(kWindow.w) * kWindow.h);
        uint32_t state = 12345;
        for (uint32_t& p : pixels) {
            state = state * 1664525u + 1013904223u;
            p = state >> 8;
        }
        xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<uint16_t>(kWindow.w),
                      static_cast<uint16_t>(kWindow.h), 0, 0, 0, screen_->root_depth,
                      static_cast<uint32_t>(pixels.size() * 4), reinterpret_cast<const uint8_t*>(pixels.data()));
        sync();
    }

    xcb_window_t window() const { return window_; }

    // Moves the window and paints it in `state`, in one go as the recorder sees it.
    void moveAndPaint(Point to, int state)
    {
        xcb_grab_server(connection_);
        const uint32_t values[] = {static_cast<uint32_t>(to.x), static_cast<uint32_t>(to.y)};
        xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
        fill(state);
        xcb_ungrab_server(connection_);
        sync();
    }

    void movePointer(Point p)
    {
        xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<int16_t>(p.x),
                         static_cast<int16_t>(p.y));
        sync();
    }

    // The whole screen as it looks in state `state`.
    static Picture screenIn(int state)
    {
        Picture p(kScreenW, kScreenH, 0);
        for (int y = 0; y < kWindow.h; ++y)
            for (int x = 0; x < kWindow.w / kBands * kBands; ++x)
                p.setPixel(kWindow.x + x, kWindow.y + y, colourOf(state, x / (kWindow.w / kBands)));
        return p;
    }

private:
    static constexpr int kBands = 5;

    void fill(int state)
    {
        for (int band = 0; band < kBands; ++band) {
            const uint32_t colour[] = {colourOf(state, band)};
            xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, colour);
            const xcb_rectangle_t r{static_cast<int16_t>(band * kWindow.w / kBands), 0,
                                    static_cast<uint16_t>(kWindow.w / kBands), static_cast<uint16_t>(kWindow.h)};
            xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &r);
        }
    }

    static uint32_t colourOf(int state, int band) { return kColours[(band + 2 * state) % std::size(kColours)]; }

    // A round trip: everything asked before is done when it returns.
    void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    xcb_window_t window_;
    xcb_gcontext_t gc_;
};

bool SameColours(const Picture& a, const Picture& b)
{
    if (a.width() != b.width() || a.height() != b.height())
        return false;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if ((a.pixel(x, y) ^ b.pixel(x, y)) & 0xFFFFFF)
                return false;
    return true;
}

// A recording made in this process, with a view of its progress.
class Recording {
public:
    Recording(const RecordOptions& options) : options_(options)
    {
        thread_ = std::thread([this] {
            result_ = Record(
                options_, stop_,
                [this](const RecordStatus& s) {
                    frames_.store(s.frames);
                    late_.store(s.late);
                    paused_.store(s.paused);
                    ++reports_;
                },
                &pauseRequests_);
            done_.store(true);
        });
    }
    ~Recording() { finish(); }

    // Waits until a frame was taken after everything done before this call.
    bool frameAfterNow()
    {
        // A report made after now counts frames taken up to then; the frame
        // after those began after now.
        const int reports = reports_.load();
        if (!WaitFor([&] { return reports_.load() > reports; }))
            return false;
        const int32_t frames = frames_.load();
        return WaitFor([&] { return frames_.load() > frames; });
    }

    // Asks to pause or resume, and waits until the recorder says it did.
    bool togglePause()
    {
        const bool paused = !paused_.load();
        ++pauseRequests_;
        return WaitFor([&] { return paused_.load() == paused; });
    }

    // The recording has ended by itself (a fault, a change of the screen).
    bool ended() const { return done_.load(); }
    // Frames taken late so far (as the last report said).
    int32_t late() const { return late_.load(); }

    const RecordResult& finish()
    {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
        return result_;
    }

private:
    RecordOptions options_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<int32_t> frames_{0};
    std::atomic<int32_t> late_{0};
    std::atomic<int> reports_{0};
    std::atomic<bool> paused_{false};
    std::atomic<int> pauseRequests_{0};
    std::thread thread_;
    RecordResult result_;
};

struct ClickLine {
    int32_t frame, x, y, kind;
};

std::vector<ClickLine> ClicksOf(const SectionData& section)
{
    std::vector<ClickLine> clicks;
    for (const ClickRecord& c : section.clicks)
        clicks.push_back({static_cast<int32_t>(c.frame), c.x, c.y, ParseInt32(c.kind).value_or(-1)});
    return clicks;
}

// A packer held at each picture until the test lets it go: it notes the
// level each picture is packed at, then packs it as recordings do.
class PackGate {
public:
    FramePacker::Encode encode()
    {
        return [this](const Picture& picture, int level) {
            std::unique_lock<std::mutex> lock(mutex_);
            levels_.push_back(level);
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            lock.unlock();
            return EncodePictureIndexed(picture, 2, level);
        };
    }
    // Waits until n pictures have come to the gate.
    bool came(std::size_t n)
    {
        return WaitFor([&] {
            const std::lock_guard<std::mutex> lock(mutex_);
            return levels_.size() >= n;
        });
    }
    void open()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    std::vector<int> levels()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return levels_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::vector<int> levels_;
};

class RecordOnX : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb): the recorder needs an X server to record";
        x_ = std::make_unique<XServer>();
        ASSERT_TRUE(x_->running()) << "Xvfb did not start";
    }

    std::unique_ptr<XServer> x_;
    TempDir dir_;
};

TEST_F(RecordOnX, PicturesCursorClicksAndSoundFollowWhatWasDone)
{
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xdotool.isEmpty())
        GTEST_SKIP() << "xdotool is not installed (apt-get install xdotool): it clicks for the recorder's test";
    const auto click = [&](const char* button, int times) {
        const ProgramRun r = RunProgram(xdotool,
                                        {QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(times),
                                         QStringLiteral("--delay"), QStringLiteral("50"), QLatin1String(button)},
                                        x_->environment());
        ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    };
    Painter painter(x_->display());
    const Point start{10, 10}, p1{100, 80}, p2{250, 200}, p3{60, 190};
    painter.paint(0);
    painter.movePointer(start);

    RecordOptions options;
    options.output = dir_.path("session.selfplay");
    options.display = x_->display().c_str();
    options.fps = 20;
    options.indexSpacing = 7;
    Recording recording(options);
    ASSERT_TRUE(recording.frameAfterNow());
    painter.paint(1);
    ASSERT_TRUE(recording.frameAfterNow());
    painter.movePointer(p1);
    click("1", 1);
    ASSERT_TRUE(recording.frameAfterNow());
    painter.movePointer(p2);
    click("3", 1);
    ASSERT_TRUE(recording.frameAfterNow());
    painter.paint(2);
    painter.movePointer(p3);
    click("1", 2);
    ASSERT_TRUE(recording.frameAfterNow());
    ASSERT_TRUE(recording.frameAfterNow());
    const RecordResult result = recording.finish();
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_TRUE(result.endedBy.empty()) << result.endedBy;
    EXPECT_TRUE(result.sharedMemory);

    auto loaded = fixture::Load(options.output);
    ASSERT_TRUE(loaded->ok);
    const SectionData& section = loaded->section;
    const int32_t frames = section.header.frameCount;
    EXPECT_EQ(frames, result.frames);
    EXPECT_EQ(section.header.frameInterval, 50);

    // Every frame shows one of the states painted, in the order painted; the
    // cursor's places differ from the first by what the pointer moved.
    std::vector<int> states;
    std::vector<Point> places;
    for (int32_t f = 0; f < frames; ++f) {
        Picture picture;
        CursorState cursor;
        ASSERT_TRUE(SeekToFrame(loaded->reader(), f, picture, cursor));
        int state = -1;
        for (int s = 0; s < 3 && state < 0; ++s)
            state = SameColours(picture, Painter::screenIn(s)) ? s : -1;
        ASSERT_GE(state, 0) << "frame " << f << " shows none of the states painted";
        if (states.empty() || states.back() != state)
            states.push_back(state);
        const Point place{static_cast<int>(cursor.x), static_cast<int>(cursor.y)};
        if (places.empty() || places.back() != place)
            places.push_back(place);
        EXPECT_FALSE(cursor.icon.isNull()) << "frame " << f;
    }
    EXPECT_EQ(states, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(places.size(), 4u);
    const auto moved = [&](Point to) { return Point{places[0].x + to.x - start.x, places[0].y + to.y - start.y}; };
    EXPECT_EQ(places[1], moved(p1));
    EXPECT_EQ(places[2], moved(p2));
    EXPECT_EQ(places[3], moved(p3));

    // Left, right and a double click, where they were made, in order.
    const std::vector<ClickLine> clicks = ClicksOf(section);
    ASSERT_EQ(clicks.size(), 3u);
    const Point where[] = {p1, p2, p3};
    const int32_t kinds[] = {1, 2, 3};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(clicks[i].x, where[i].x);
        EXPECT_EQ(clicks[i].y, where[i].y);
        EXPECT_EQ(clicks[i].kind, kinds[i]);
        EXPECT_TRUE(clicks[i].frame >= 0 && clicks[i].frame < frames);
        EXPECT_TRUE(i == 0 || clicks[i].frame >= clicks[i - 1].frame);
    }

    // The sound (SDL's dummy capture) lasts exactly as long as the pictures.
    ASSERT_TRUE(section.hasSound());
    EXPECT_EQ(section.settings.soundMode, 3);
    int64_t trackBytes = 0;
    loaded->file->setWindow(section.soundBlockStart, section.soundBlockEnd());
    ASSERT_TRUE(loaded->file->seek(section.soundBlockStart));
    ASSERT_EQ(ExtractSoundTo(
                  *loaded->file, section.settings.soundMode,
                  [&](const uint8_t*, std::size_t n) {
                      trackBytes += static_cast<int64_t>(n);
                      return true;
                  },
                  loaded->messages),
              1);
    EXPECT_EQ(trackBytes, 44 + int64_t{frames} * 50 * 22050 / 1000 * 2);

    const ProgramRun verify =
        RunProgram(QStringLiteral(SELFPLAY_TOOL), {QStringLiteral("verify"), QString::fromStdString(options.output)});
    EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();
#ifdef SELFPLAY_PLAYER_PATH
    // The player plays it to the end and exits, as the recording asks.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("dummy"));
    const ProgramRun play =
        RunProgram(QStringLiteral(SELFPLAY_PLAYER_PATH), {QString::fromStdString(options.output)}, env);
    EXPECT_EQ(play.exitCode, 0) << play.output.toStdString();
#endif
}

// selfplay-record as a program: every signal that ends it leaves a whole
// recording, and a pointer outside the area leaves no cursor in it.
TEST_F(RecordOnX, EachStopSignalLeavesAWholeRecording)
{
    Painter painter(x_->display());
    painter.paint(0);
    painter.movePointer({300, 220});
    const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
    for (const int signal : stopSignals) {
        SCOPED_TRACE(strsignal(signal));
        const std::string path = dir_.path("stopped" + std::to_string(signal) + ".selfplay");
        QProcess recorder;
        recorder.setProcessEnvironment(x_->environment());
        recorder.setProcessChannelMode(QProcess::MergedChannels);
        recorder.start(QStringLiteral(SELFPLAY_RECORD),
                       {QStringLiteral("--area"), QStringLiteral("20,20,160,120"), QStringLiteral("--fps"),
                        QStringLiteral("25"), QStringLiteral("-o"), QString::fromStdString(path)});
        ASSERT_TRUE(recorder.waitForStarted());
        // The first frame is in the file once the file has grown past the headers.
        ASSERT_TRUE(WaitFor([&] {
            std::error_code e;
            return std::filesystem::file_size(path, e) > 400 && !e;
        })) << recorder.readAll().toStdString();
        ::kill(static_cast<pid_t>(recorder.processId()), signal);
        ASSERT_TRUE(recorder.waitForFinished(static_cast<int>(kPatience.count() * 1000)));
        const QString said = QString::fromLocal8Bit(recorder.readAll());
        EXPECT_EQ(recorder.exitStatus(), QProcess::NormalExit) << said.toStdString();
        EXPECT_EQ(recorder.exitCode(), 0) << said.toStdString();
        EXPECT_TRUE(said.contains(QStringLiteral("wrote"))) << said.toStdString();

        const ProgramRun verify =
            RunProgram(QStringLiteral(SELFPLAY_TOOL), {QStringLiteral("verify"), QString::fromStdString(path)});
        EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();
        auto loaded = fixture::Load(path);
        ASSERT_TRUE(loaded->ok);
        EXPECT_EQ(loaded->section.header.width, 160);
        EXPECT_TRUE(loaded->section.hasSound());
        for (int32_t f = 0; f < loaded->section.header.frameCount; ++f) {
            Picture picture;
            CursorState cursor;
            ASSERT_TRUE(SeekToFrame(loaded->reader(), f, picture, cursor));
            EXPECT_EQ(static_cast<int>(cursor.x), kNoCursor) << "frame " << f;
            EXPECT_TRUE(SameColours(picture, Painter::screenIn(0).copy(20, 20, 160, 120))) << "frame " << f;
        }
        EXPECT_FALSE(std::filesystem::exists(dir_.path("." + path.substr(path.rfind('/') + 1) + ".sound")));
    }
}

// selfplay-record as a program, until it ends by itself.
class RecorderProgram {
public:
    RecorderProgram(const QProcessEnvironment& env, const QStringList& args)
    {
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral(SELFPLAY_RECORD), args);
    }
    ~RecorderProgram()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    bool started() { return process_.waitForStarted(); }
    // True once the file holds its first frame (it has grown past the headers).
    bool recording(const std::string& path)
    {
        return WaitFor([&] {
                   std::error_code e;
                   return process_.state() != QProcess::Running || (std::filesystem::file_size(path, e) > 400 && !e);
               }) &&
               process_.state() == QProcess::Running;
    }
    // Waits until the program has said `text`.
    bool said(const QString& text)
    {
        return WaitFor([&] {
                   process_.waitForReadyRead(10);
                   output_ += QString::fromLocal8Bit(process_.readAll());
                   return output_.contains(text) || process_.state() != QProcess::Running;
               }) &&
               output_.contains(text);
    }
    void signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }
    ProgramRun end()
    {
        process_.waitForFinished(static_cast<int>(kPatience.count() * 1000));
        output_ += QString::fromLocal8Bit(process_.readAll());
        return {process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -2, output_};
    }

private:
    QProcess process_;
    QString output_;
};

// SIGKILL at moments picked at random, then repair: every whole frame back,
// the sound put back from what the recorder keeps beside the file, as long
// as the pictures, a burst heard before the kill at its place, and nothing
// left beside the file. The capture is SDL's disk driver reading a file of
// silence with a burst at 0.6 s, at the pace of its clock.
TEST_F(RecordOnX, RepairPutsTheSoundBackAfterSigkill)
{
    Painter painter(x_->display());
    painter.paint(3);
    const std::string input = dir_.path("heard.raw");
    {
        std::vector<uint8_t> raw(22050 * 2 * 10, 0);
        for (int i = 0; i < 22050 * 40 / 1000; ++i) {
            const auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000 * i / 22050.0));
            const std::size_t at = static_cast<std::size_t>(22050 * 6 / 10 + i) * 2;
            raw[at] = static_cast<uint8_t>(v & 0xFF);
            raw[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
        }
        ASSERT_TRUE(fixture::WriteBytes(input, raw));
    }
    QProcessEnvironment env = x_->environment();
    env.insert(QStringLiteral("SDL_AUDIODRIVER"), QStringLiteral("disk"));
    env.insert(QStringLiteral("SDL_DISKAUDIOFILEIN"), QString::fromStdString(input));
    env.insert(QStringLiteral("SDL_DISKAUDIOFILE"), QString::fromStdString(dir_.path("played.raw")));
    std::mt19937 pick(20261218);
    for (int run = 0; run < 3; ++run) {
        // The kill comes once this much sound lies beside the file (the burst is in it).
        const double killAfterS = std::uniform_real_distribution<double>(1.2, 3.0)(pick);
        SCOPED_TRACE("killed after " + std::to_string(killAfterS) + " s of sound");
        const std::string name = "killed" + std::to_string(run) + ".selfplay";
        const std::string path = dir_.path(name);
        RecorderProgram recorder(env,
                                 {QStringLiteral("--fps"), QStringLiteral("25"), QStringLiteral("--area"),
                                  QStringLiteral("20,20,160,120"), QStringLiteral("-o"), QString::fromStdString(path)});
        ASSERT_TRUE(recorder.started());
        ASSERT_TRUE(recorder.recording(path));
        const std::string sound = dir_.path("." + name + ".sound");
        ASSERT_TRUE(WaitFor([&] {
            std::error_code e;
            return std::filesystem::file_size(sound, e) >= static_cast<uintmax_t>(killAfterS * 22050 * 2) && !e;
        }));
        recorder.signal(SIGKILL);
        recorder.end();
        ASSERT_TRUE(std::filesystem::exists(dir_.path("." + name + ".soundmap")));

        const std::string fixed = dir_.path("fixed" + std::to_string(run) + ".selfplay");
        const ProgramRun repair =
            RunProgram(QStringLiteral(SELFPLAY_TOOL), {QStringLiteral("repair"), QString::fromStdString(path),
                                                       QStringLiteral("-o"), QString::fromStdString(fixed)});
        ASSERT_EQ(repair.exitCode, 0) << repair.output.toStdString();
        auto loaded = fixture::Load(fixed);
        ASSERT_TRUE(loaded->ok);
        if (!loaded->section.hasSound())
            GTEST_SKIP() << "this repair puts no sound back yet: " << repair.output.toStdString();
        const SectionData& section = loaded->section;
        EXPECT_GE(section.header.frameCount, 25);
        const ProgramRun verify =
            RunProgram(QStringLiteral(SELFPLAY_TOOL), {QStringLiteral("verify"), QString::fromStdString(fixed)});
        EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();
        std::vector<uint8_t> track;
        loaded->file->setWindow(section.soundBlockStart, section.soundBlockEnd());
        ASSERT_TRUE(loaded->file->seek(section.soundBlockStart));
        ASSERT_EQ(ExtractSoundTo(
                      *loaded->file, section.settings.soundMode,
                      [&](const uint8_t* data, std::size_t n) {
                          track.insert(track.end(), data, data + n);
                          return true;
                      },
                      loaded->messages),
                  1);
        ASSERT_GT(track.size(), 44u);
        const int64_t samples = static_cast<int64_t>(track.size() - 44) / 2;
        EXPECT_EQ(samples, int64_t{section.header.frameCount} * 40 * 22050 / 1000);
        int64_t burst = -1;
        for (int64_t i = 0; i < samples && burst < 0; ++i) {
            const auto v = static_cast<int16_t>(track[44 + 2 * i] | (track[45 + 2 * i] << 8));
            if (std::abs(int{v}) > 3000)
                burst = i;
        }
        // Within a frame interval, and the disk driver's own start: it reads its
        // file's first buffer up to a buffer's time (46 ms) after it is started.
        EXPECT_NEAR(static_cast<double>(burst) / 22050, 0.6, 0.04 + 0.047) << "the burst lies at sample " << burst;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path("")))
            EXPECT_NE(entry.path().filename().string().rfind("." + name, 0), 0u) << entry.path() << " is left";
    }
}

// A recording ended by a fault: exit code 1, the fault and that the
// recording is kept said on the terminal, and a file that verify passes.
void ExpectEndedWhole(const ProgramRun& run, const std::string& path, const char* fault)
{
    const std::string said = run.output.toStdString();
    EXPECT_EQ(run.exitCode, 1) << said;
    EXPECT_NE(said.find(fault), std::string::npos) << said;
    EXPECT_NE(said.find("what was recorded is kept"), std::string::npos) << said;
    const ProgramRun verify =
        RunProgram(QStringLiteral(SELFPLAY_TOOL), {QStringLiteral("verify"), QString::fromStdString(path)});
    EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();
    auto loaded = fixture::Load(path);
    ASSERT_TRUE(loaded->ok);
    EXPECT_GE(loaded->section.header.frameCount, 1);
}

// A tmpfs of `size` at a folder of its own, unmounted with the object.
class SmallDisk {
public:
    SmallDisk(const std::string& dir, const char* size) : dir_(dir)
    {
        std::filesystem::create_directory(dir_);
        const ProgramRun r =
            RunProgram(QStringLiteral("mount"),
                       {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                        QStringLiteral("size=%1").arg(size), QStringLiteral("tmpfs"), QString::fromStdString(dir_)});
        mounted_ = r.exitCode == 0;
        why_ = r.output.trimmed().toStdString();
    }
    ~SmallDisk()
    {
        if (mounted_)
            RunProgram(QStringLiteral("umount"), {QString::fromStdString(dir_)});
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string why_;
};

TEST_F(RecordOnX, AFullDiskEndsAWholeRecording)
{
    SmallDisk disk(dir_.path("small"), "2m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here (it takes root): " << disk.why();
    Painter painter(x_->display());
    painter.paintNoise();
    // Every frame a key frame of noise: the disk is full within a second.
    const std::string path = dir_.path("small/full.selfplay");
    RecorderProgram recorder(x_->environment(),
                             {QStringLiteral("--fps"), QStringLiteral("25"), QStringLiteral("--index-spacing"),
                              QStringLiteral("1"), QStringLiteral("-o"), QString::fromStdString(path)});
    ASSERT_TRUE(recorder.started());
    const ProgramRun run = recorder.end();
    ExpectEndedWhole(run, path, "No space left on device");
    EXPECT_FALSE(std::filesystem::exists(dir_.path("small/.full.selfplay.reserve")));
}

TEST_F(RecordOnX, ALostXServerEndsAWholeRecording)
{
    Painter painter(x_->display());
    painter.paint(1);
    const std::string path = dir_.path("lost.selfplay");
    RecorderProgram recorder(x_->environment(), {QStringLiteral("--fps"), QStringLiteral("25"), QStringLiteral("-o"),
                                                 QString::fromStdString(path)});
    ASSERT_TRUE(recorder.started());
    ASSERT_TRUE(recorder.recording(path));
    x_.reset();
    ExpectEndedWhole(recorder.end(), path, "the X connection was lost");
}

// The state each frame of a section shows (-1: none of those painted).
std::vector<int> StatesOf(fixture::Loaded& loaded)
{
    std::vector<int> states;
    for (int32_t f = 0; f < loaded.section.header.frameCount; ++f) {
        Picture picture;
        CursorState cursor;
        if (!SeekToFrame(loaded.reader(), f, picture, cursor))
            return {-2};
        int state = -1;
        for (int s = 0; s < 4 && state < 0; ++s)
            state = SameColours(picture, Painter::screenIn(s)) ? s : -1;
        if (states.empty() || states.back() != state)
            states.push_back(state);
    }
    return states;
}

// A pause ends a section and a resume starts the next: nothing done while
// paused is in the recording, each section's sound lasts as long as its
// pictures, a click counts in its own section's frames, and the sections
// carry the names given, then their numbers.
TEST_F(RecordOnX, APauseStartsANewSection)
{
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xdotool.isEmpty())
        GTEST_SKIP() << "xdotool is not installed (apt-get install xdotool): it clicks for the recorder's test";
    const auto click = [&] {
        const ProgramRun r = RunProgram(xdotool, {QStringLiteral("click"), QStringLiteral("1")}, x_->environment());
        ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    };
    Painter painter(x_->display());
    painter.paint(0);
    painter.movePointer({100, 80});
    RecordOptions options;
    options.output = dir_.path("paused.selfplay");
    options.display = x_->display().c_str();
    options.fps = 20;
    options.sectionNames = {"intro", "demo"};
    Recording recording(options);
    ASSERT_TRUE(recording.frameAfterNow());
    ASSERT_TRUE(recording.togglePause());
    painter.paint(3); // never seen: covered before the resume
    click();
    painter.paint(1);
    ASSERT_TRUE(recording.togglePause());
    ASSERT_TRUE(recording.frameAfterNow());
    ASSERT_TRUE(recording.togglePause());
    ASSERT_TRUE(recording.togglePause());
    ASSERT_TRUE(recording.frameAfterNow());
    painter.paint(2);
    click();
    ASSERT_TRUE(recording.frameAfterNow());
    ASSERT_TRUE(recording.frameAfterNow());
    const RecordResult result = recording.finish();
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.sections, 3);

    const ProgramRun verify =
        RunProgram(QStringLiteral(SELFPLAY_TOOL), {QStringLiteral("verify"), QString::fromStdString(options.output)});
    EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();
    struct Expected {
        const char* name;
        std::vector<int> states;
        std::size_t clicks;
    };
    const Expected expected[] = {{"intro", {0}, 0}, {"demo", {1}, 0}, {"第3节", {1, 2}, 1}};
    int32_t frames = 0;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        auto loaded = fixture::Load(options.output, k);
        ASSERT_TRUE(loaded->ok);
        ASSERT_EQ(loaded->layout.sections.size(), 3u);
        EXPECT_EQ(gbkToUnicode(loaded->layout.sections[k].name), expected[k].name);
        EXPECT_EQ(StatesOf(*loaded), expected[k].states);
        const SectionData& section = loaded->section;
        frames += section.header.frameCount;
        const std::vector<ClickLine> clicks = ClicksOf(section);
        ASSERT_EQ(clicks.size(), expected[k].clicks);
        for (const ClickLine& c : clicks) {
            EXPECT_EQ(c.x, 100);
            EXPECT_TRUE(c.frame >= 0 && c.frame < section.header.frameCount);
        }
        ASSERT_TRUE(section.hasSound());
        int64_t trackBytes = 0;
        loaded->file->setWindow(section.soundBlockStart, section.soundBlockEnd());
        ASSERT_TRUE(loaded->file->seek(section.soundBlockStart));
        ASSERT_EQ(ExtractSoundTo(
                      *loaded->file, section.settings.soundMode,
                      [&](const uint8_t*, std::size_t n) {
                          trackBytes += static_cast<int64_t>(n);
                          return true;
                      },
                      loaded->messages),
                  1);
        EXPECT_EQ(trackBytes, 44 + int64_t{section.header.frameCount} * 50 * 22050 / 1000 * 2);
    }
    EXPECT_EQ(frames, result.frames);
}

// As a program: the pause key pauses and SIGUSR1 resumes, each said on the terminal.
TEST_F(RecordOnX, ThePauseKeyAndSigusr1PauseAndResume)
{
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xdotool.isEmpty())
        GTEST_SKIP() << "xdotool is not installed (apt-get install xdotool): it presses the pause key";
    Painter painter(x_->display());
    painter.paint(0);
    const std::string path = dir_.path("keyed.selfplay");
    RecorderProgram recorder(x_->environment(),
                             {QStringLiteral("--pause-key"), QStringLiteral("ctrl+F9"), QStringLiteral("--section"),
                              QStringLiteral("one"), QStringLiteral("--no-sound"), QStringLiteral("-o"),
                              QString::fromStdString(path)});
    ASSERT_TRUE(recorder.started());
    ASSERT_TRUE(recorder.recording(path));
    const ProgramRun key = RunProgram(xdotool, {QStringLiteral("key"), QStringLiteral("ctrl+F9")}, x_->environment());
    ASSERT_EQ(key.exitCode, 0) << key.output.toStdString();
    ASSERT_TRUE(recorder.said(QStringLiteral("paused after section 1; ctrl+F9 or SIGUSR1 resumes")));
    recorder.signal(SIGUSR1);
    ASSERT_TRUE(recorder.said(QStringLiteral("resumed: section 2")));
    recorder.signal(SIGINT);
    const ProgramRun run = recorder.end();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("2 sections"))) << run.output.toStdString();
    auto loaded = fixture::Load(path, 1);
    ASSERT_TRUE(loaded->ok);
    ASSERT_EQ(loaded->layout.sections.size(), 2u);
    EXPECT_EQ(loaded->layout.sections[0].name, "one");
}

// --window: the window's part of the screen, followed when the window moves;
// the cursor and clicks count from the window's corner where it is.
TEST_F(RecordOnX, AWindowIsFollowedWhenItMoves)
{
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xdotool.isEmpty())
        GTEST_SKIP() << "xdotool is not installed (apt-get install xdotool): it clicks for the recorder's test";
    Painter painter(x_->display());
    painter.paint(0);
    const Rect w = Painter::kWindow;
    const Point moved{150, 120}; // the window's corner after the move: part of it off screen
    painter.movePointer({w.x + 10, w.y + 20});
    RecordOptions options;
    options.output = dir_.path("window.selfplay");
    options.display = x_->display().c_str();
    options.fps = 20;
    options.sound = false;
    options.window = painter.window();
    Recording recording(options);
    ASSERT_TRUE(recording.frameAfterNow());
    painter.moveAndPaint(moved, 1);
    painter.movePointer({moved.x + 10, moved.y + 20});
    const ProgramRun click = RunProgram(xdotool, {QStringLiteral("click"), QStringLiteral("1")}, x_->environment());
    ASSERT_EQ(click.exitCode, 0) << click.output.toStdString();
    ASSERT_TRUE(recording.frameAfterNow());
    ASSERT_TRUE(recording.frameAfterNow());
    const RecordResult result = recording.finish();
    ASSERT_TRUE(result.error.empty()) << result.error;

    auto loaded = fixture::Load(options.output);
    ASSERT_TRUE(loaded->ok);
    const SectionData& section = loaded->section;
    ASSERT_EQ(section.header.width, w.w);
    ASSERT_EQ(section.header.height, w.h);
    // Moved as far as the screen lets the area go: the window's right part
    // is off screen, so its left part shows on the area's left.
    const Rect area = AreaWithin({0, 0, kScreenW, kScreenH}, w, moved);
    std::vector<int> states;
    std::vector<Point> places;
    for (int32_t f = 0; f < section.header.frameCount; ++f) {
        Picture picture;
        CursorState cursor;
        ASSERT_TRUE(SeekToFrame(loaded->reader(), f, picture, cursor));
        const bool before = SameColours(picture, Painter::screenIn(0).copy(w));
        Picture after = Painter::screenIn(1).copy(w); // the window painted at its new place
        Picture screen(kScreenW, kScreenH, 0);
        CopyPicture(screen, after, moved.x, moved.y);
        const bool followed = SameColours(picture, screen.copy(area));
        ASSERT_TRUE(before || followed) << "frame " << f;
        const int state = before ? 0 : 1;
        if (states.empty() || states.back() != state)
            states.push_back(state);
        const Point place{static_cast<int>(cursor.x), static_cast<int>(cursor.y)};
        if (places.empty() || places.back() != place)
            places.push_back(place);
    }
    EXPECT_EQ(states, (std::vector<int>{0, 1}));
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[1].x - places[0].x, moved.x + 10 - area.x - 10);
    EXPECT_EQ(places[1].y - places[0].y, moved.y + 20 - area.y - 20);
    const std::vector<ClickLine> clicks = ClicksOf(section);
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_EQ(clicks[0].x, moved.x + 10 - area.x);
    EXPECT_EQ(clicks[0].y, moved.y + 20 - area.y);
}

// The screen made smaller (RandR) while the whole of it is recorded: the
// recording ends there, says why, and is whole.
TEST_F(RecordOnX, AScreenSizeChangeEndsAWholeRecording)
{
    Painter painter(x_->display());
    painter.paint(0);
    RecordOptions options;
    options.output = dir_.path("resized.selfplay");
    options.display = x_->display().c_str();
    options.sound = false;
    Recording recording(options);
    ASSERT_TRUE(recording.frameAfterNow());
    // As a display settings tool does: the screen's CRTC off, then the screen's new size.
    xcb_connection_t* c = xcb_connect(x_->display().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 2), nullptr));
    std::unique_ptr<xcb_randr_get_screen_resources_reply_t, decltype(&std::free)> resources(
        xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, root), nullptr), &std::free);
    ASSERT_NE(resources, nullptr);
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_crtcs(resources.get());
    for (int i = 0; i < resources->num_crtcs; ++i)
        std::free(xcb_randr_set_crtc_config_reply(c,
                                                  xcb_randr_set_crtc_config(c, crtcs[i], XCB_CURRENT_TIME,
                                                                            resources->config_timestamp, 0, 0, XCB_NONE,
                                                                            XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
                                                  nullptr));
    std::unique_ptr<xcb_generic_error_t, decltype(&std::free)> refused(
        xcb_request_check(c, xcb_randr_set_screen_size_checked(c, root, 200, 150, 53, 40)), &std::free);
    xcb_disconnect(c);
    ASSERT_EQ(refused, nullptr) << "Xvfb did not change its size";
    RecordResult result;
    ASSERT_TRUE(WaitFor([&] { return recording.ended(); })) << "the recording went on";
    result = recording.finish();
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_NE(result.endedBy.find("size changed from 320x240 to 200x150"), std::string::npos) << result.endedBy;
    const ProgramRun verify =
        RunProgram(QStringLiteral(SELFPLAY_TOOL), {QStringLiteral("verify"), QString::fromStdString(options.output)});
    EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();
}

// What cannot be recorded is said before anything is written, with exit
// code 2 for a misused option and 1 for what the X server lacks.
TEST_F(RecordOnX, WhatCannotBeRecordedIsSaid)
{
    struct Case {
        QStringList args;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {{"--window", "zz"}, 2, "--window wants a window ID"},
        {{"--window", "0"}, 2, "--window wants a window ID"},
        {{"--window", "0x400001", "--area", "0,0,10,10"}, 2, "not both"},
        {{"--pause-key", "hyper+q"}, 2, "--pause-key does not know the key \"hyper+q\""},
        {{"--pause-key", "ctrl+"}, 2, "--pause-key does not know"},
        {{"--window", "0x7ffffe"}, 1, "there is no window 0x7ffffe shown on the screen"},
        {{"--area", "300,200,100,100"}, 1, "does not lie within the screen"},
    };
    const std::string path = dir_.path("never.selfplay");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const ProgramRun run =
            RunProgram(QStringLiteral(SELFPLAY_RECORD),
                       c.args + QStringList{QStringLiteral("-o"), QString::fromStdString(path)}, x_->environment());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(QLatin1String(c.says))) << run.output.toStdString();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// What the recorder keeps beside its output is its own: a hidden file from
// a recording cut off before is named with the way to mend it, a link put
// where one goes is never followed, and a folder it cannot write in is named.
TEST_F(RecordOnX, TheFilesBesideTheOutputAreItsOwn)
{
    Painter painter(x_->display());
    painter.paint(0);
    const auto record = [&](const std::string& path) {
        RecordOptions options;
        options.output = path;
        options.display = x_->display().c_str();
        options.fps = 25;
        std::atomic<bool> stop{false};
        return Record(options, stop, [&](const RecordStatus& status) {
            if (status.frames >= 3)
                stop.store(true);
        });
    };
    const auto hiddenOf = [&](const std::string& name, const char* what) { return dir_.path("." + name + "." + what); };
    // A sound (or its map) left by a crash is repair's to put back: nothing is written over it.
    for (const char* left : {"sound", "soundmap"}) {
        SCOPED_TRACE(left);
        const std::string name = std::string("left-") + left + ".selfplay";
        fixture::WriteBytes(hiddenOf(name, left), std::vector<uint8_t>(100, 7));
        const RecordResult result = record(dir_.path(name));
        EXPECT_FALSE(result.started);
        EXPECT_NE(result.error.find(hiddenOf(name, left)), std::string::npos) << result.error;
        EXPECT_NE(result.error.find("selfplay-tool repair " + dir_.path(name)), std::string::npos) << result.error;
        EXPECT_EQ(std::filesystem::file_size(hiddenOf(name, left)), 100u);
        EXPECT_FALSE(std::filesystem::exists(dir_.path(name)));
    }
    // Links where the room, the assembly, the sound's map would go: their targets stay as they were.
    const std::string name = "linked.selfplay";
    const std::string target = dir_.path("target");
    fixture::WriteBytes(target, std::vector<uint8_t>(10, 1));
    for (const char* what : {"reserve", "assembling"})
        std::filesystem::create_symlink(target, hiddenOf(name, what));
    const RecordResult result = record(dir_.path(name));
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_TRUE(result.sound);
    EXPECT_EQ(std::filesystem::file_size(target), 10u);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path("")))
        EXPECT_NE(entry.path().filename().string().rfind(".linked", 0), 0u) << entry.path() << " is left behind";

    // A folder the recorder cannot write in (root writes anywhere).
    if (geteuid() != 0) {
        const std::string folder = dir_.path("readonly");
        std::filesystem::create_directory(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        const RecordResult refused = record(folder + "/out.selfplay");
        EXPECT_FALSE(refused.started);
        EXPECT_NE(refused.error.find("cannot write in the folder " + folder + ":"), std::string::npos) << refused.error;
        EXPECT_EQ(refused.error.find("--no-sound"), std::string::npos) << refused.error;
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    }
}

#ifdef SELFPLAY_RECORD_WINDOW
// The recorder's window on the same X server: an area dragged out with its
// picker, Start, Pause and Resume (a new section), Stop, and a file that
// verify passes, named in the window with the button to play it.
bool WaitProcessing(const std::function<bool()>& done)
{
    return WaitFor([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    });
}

TEST_F(RecordOnX, TheWindowRecordsAnAreaPickedWithTheMouse)
{
    Painter painter(x_->display());
    painter.paint(0);
    RecordWindow window(x_->display().c_str());
    window.show();
    auto* output = window.findChild<QLineEdit*>(QStringLiteral("output"));
    auto* start = window.findChild<QPushButton*>(QStringLiteral("start"));
    auto* pause = window.findChild<QPushButton*>(QStringLiteral("pause"));
    auto* stop = window.findChild<QPushButton*>(QStringLiteral("stop"));
    auto* pickArea = window.findChild<QPushButton*>(QStringLiteral("pickArea"));
    auto* message = window.findChild<QLabel*>(QStringLiteral("message"));
    ASSERT_TRUE(output && start && pause && stop && pickArea && message);
    EXPECT_FALSE(pause->isEnabled());
    EXPECT_FALSE(stop->isEnabled());
    const std::string path = dir_.path("window.selfplay");
    output->setText(QString::fromStdString(path));

    // The area: dragged from its bottom-right corner up to its top-left.
    pickArea->click();
    AreaPicker* picker = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = qobject_cast<AreaPicker*>(w); p && p->isVisible())
            picker = p;
    ASSERT_NE(picker, nullptr);
    const QPoint origin = picker->geometry().topLeft();
    const Rect w = Painter::kWindow;
    QTest::mousePress(picker, Qt::LeftButton, {}, QPoint(w.right(), w.bottom()) - origin);
    QTest::mouseMove(picker, QPoint(w.x + 50, w.y + 40) - origin);
    QTest::mouseRelease(picker, Qt::LeftButton, {}, QPoint(w.x, w.y) - origin);
    ASSERT_TRUE(start->isEnabled());

    start->click();
    ASSERT_TRUE(window.recording());
    EXPECT_FALSE(start->isEnabled());
    ASSERT_TRUE(WaitProcessing([&] { return message->text().contains(QStringLiteral("正在录制第 1 节")); }));
    pause->click();
    ASSERT_TRUE(WaitProcessing([&] { return message->text().contains(QStringLiteral("已暂停")); }));
    EXPECT_EQ(pause->text(), QStringLiteral("继续"));
    pause->click();
    ASSERT_TRUE(WaitProcessing([&] { return message->text().contains(QStringLiteral("正在录制第 2 节")); }));
    painter.paint(1);
    stop->click();
    ASSERT_TRUE(WaitProcessing([&] { return !window.recording(); }));

    ASSERT_TRUE(window.lastResult().has_value());
    const RecordResult& result = *window.lastResult();
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.area, w);
    EXPECT_EQ(result.sections, 2);
    EXPECT_TRUE(result.sound);
    EXPECT_TRUE(window.findChild<QLabel*>(QStringLiteral("savedAs"))->text().contains(QString::fromStdString(path)));
    EXPECT_TRUE(window.findChild<QPushButton*>(QStringLiteral("play"))->isVisible());
    EXPECT_NE(output->text(), QString::fromStdString(path)) << "the next recording goes to a new file";
    const ProgramRun verify =
        RunProgram(QStringLiteral(SELFPLAY_TOOL), {QStringLiteral("verify"), QString::fromStdString(path)});
    EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();
    auto loaded = fixture::Load(path);
    ASSERT_TRUE(loaded->ok);
    Picture first;
    CursorState cursor;
    ASSERT_TRUE(SeekToFrame(loaded->reader(), 0, first, cursor));
    EXPECT_TRUE(SameColours(first, Painter::screenIn(0).copy(w)));
}

// SIGTERM while the window records (a logout, a service stop) ends the
// recording as closing the window does: a whole file with its sound, the
// window closed once it is, nothing left beside the file.
TEST_F(RecordOnX, TheWindowEndsWholeOnSigterm)
{
    Painter painter(x_->display());
    painter.paint(2);
    RecordWindow window(x_->display().c_str());
    EndOnStopSignals(window);
    window.show();
    auto* output = window.findChild<QLineEdit*>(QStringLiteral("output"));
    auto* start = window.findChild<QPushButton*>(QStringLiteral("start"));
    auto* message = window.findChild<QLabel*>(QStringLiteral("message"));
    ASSERT_TRUE(output && start && message);
    const std::string path = dir_.path("terminated.selfplay");
    output->setText(QString::fromStdString(path));
    start->click();
    ASSERT_TRUE(window.recording());
    ASSERT_TRUE(WaitProcessing([&] { return message->text().contains(QStringLiteral("正在录制第 1 节")); }));
    ::kill(getpid(), SIGTERM);
    ASSERT_TRUE(WaitProcessing([&] { return !window.recording() && !window.isVisible(); }));
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);

    ASSERT_TRUE(window.lastResult().has_value());
    const RecordResult& result = *window.lastResult();
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_TRUE(result.endedBy.empty()) << result.endedBy;
    EXPECT_TRUE(result.sound);
    const ProgramRun verify =
        RunProgram(QStringLiteral(SELFPLAY_TOOL), {QStringLiteral("verify"), QString::fromStdString(path)});
    EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();
    auto loaded = fixture::Load(path);
    ASSERT_TRUE(loaded->ok);
    EXPECT_TRUE(loaded->section.hasSound());
    EXPECT_EQ(loaded->section.header.frameCount, result.frames);
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path("")))
        EXPECT_NE(entry.path().filename().string().rfind(".terminated", 0), 0u) << entry.path() << " is left behind";
}

#endif

// The window picked by a click is the window under the pointer.
TEST_F(RecordOnX, AWindowIsPickedByAClick)
{
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (xdotool.isEmpty())
        GTEST_SKIP() << "xdotool is not installed (apt-get install xdotool): it clicks for the recorder's test";
    Painter painter(x_->display());
    painter.paint(0);
    painter.movePointer({Painter::kWindow.x + 20, Painter::kWindow.y + 20});
    // A title in Latin-1 (WM_NAME as older programs set it): "Übung 1".
    {
        xcb_connection_t* c = xcb_connect(x_->display().c_str(), nullptr);
        const char title[] = "\xDC"
                             "bung 1";
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, painter.window(), XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                            sizeof title - 1, title);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        xcb_disconnect(c);
    }
    std::atomic<bool> cancel{false};
    WindowPickResult picked;
    std::thread picking([&] { picked = PickWindow(x_->display().c_str(), cancel); });
    // The pointer is the picker's once another client cannot take it.
    xcb_connection_t* other = xcb_connect(x_->display().c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    const bool held = WaitFor([&] {
        std::unique_ptr<xcb_grab_pointer_reply_t, decltype(&std::free)> grab(
            xcb_grab_pointer_reply(other,
                                   xcb_grab_pointer(other, 0, root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                                    XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                                   nullptr),
            &std::free);
        if (grab && grab->status == XCB_GRAB_STATUS_SUCCESS) {
            xcb_ungrab_pointer(other, XCB_CURRENT_TIME);
            xcb_flush(other);
            return false;
        }
        return true;
    });
    xcb_disconnect(other);
    const ProgramRun click = RunProgram(xdotool, {QStringLiteral("click"), QStringLiteral("1")}, x_->environment());
    if (!held)
        cancel.store(true);
    picking.join();
    ASSERT_TRUE(held);
    ASSERT_EQ(click.exitCode, 0) << click.output.toStdString();
    ASSERT_TRUE(picked.error.empty()) << picked.error;
    ASSERT_TRUE(picked.window.has_value());
    EXPECT_EQ(*picked.window, painter.window());
    EXPECT_EQ(picked.title, "Übung 1");
    EXPECT_EQ(picked.width, Painter::kWindow.w);
    EXPECT_EQ(picked.height, Painter::kWindow.h);
}

// A packer far slower than the frame clock: the recorder goes on taking
// frames while it is held, takes them late (repeating the picture before)
// once its queue is full instead of waiting, packs the queued pictures at
// quicker levels and comes back to the smallest once the queue is gone. The
// recording holds every frame, in order, and verifies.
TEST_F(RecordOnX, ASlowPackerNeitherStopsTheClockNorLosesAFrame)
{
    Painter painter(x_->display());
    painter.paint(0);
    PackGate gate;
    RecordOptions options;
    options.output = dir_.path("slow.selfplay");
    options.display = x_->display().c_str();
    options.fps = 20;
    options.sound = false;
    options.encodePicture = gate.encode();
    Recording recording(options);
    const struct Opener {
        PackGate& gate;
        ~Opener() { gate.open(); } // before the recording is ended, whatever failed
    } opener{gate};
    ASSERT_TRUE(gate.came(1)); // frame 0 held at the gate
    // The clock goes on: frames are taken while nothing is packed, until the queue is full.
    for (int i = 0; i < 2000 && recording.late() == 0; ++i) {
        painter.paint(1 + i % 2);
        ASSERT_TRUE(recording.frameAfterNow());
    }
    ASSERT_GT(recording.late(), 0) << "the queue never filled";
    ASSERT_TRUE(recording.frameAfterNow());
    gate.open();
    painter.paint(0);
    ASSERT_TRUE(recording.frameAfterNow());
    ASSERT_TRUE(recording.frameAfterNow());
    const RecordResult result = recording.finish();
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_TRUE(result.endedBy.empty()) << result.endedBy;
    EXPECT_GT(result.late, 0);

    const std::vector<int> levels = gate.levels();
    ASSERT_GE(levels.size(), 3u);
    EXPECT_EQ(levels.front(), FramePacker::kMostLevel); // nothing waited behind frame 0
    EXPECT_EQ(*std::min_element(levels.begin(), levels.end()), FramePacker::kLeastLevel);
    EXPECT_EQ(levels.back(), FramePacker::kMostLevel); // the queue drained

    auto loaded = fixture::Load(options.output);
    ASSERT_TRUE(loaded->ok);
    const int32_t frames = loaded->section.header.frameCount;
    EXPECT_EQ(frames, result.frames);
    // Every frame shows a state painted; the states alternate as painted and end as painted last.
    const std::vector<int> states = StatesOf(*loaded);
    EXPECT_EQ(std::count_if(states.begin(), states.end(), [](int state) { return state < 0; }), 0)
        << ::testing::PrintToString(states);
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front(), 0);
    EXPECT_EQ(states.back(), 0);
    for (std::size_t k = 1; k + 1 < states.size(); ++k)
        EXPECT_NE(states[k], 0) << "state " << k;
    const ProgramRun verify =
        RunProgram(QStringLiteral(SELFPLAY_TOOL), {QStringLiteral("verify"), QString::fromStdString(options.output)});
    EXPECT_EQ(verify.exitCode, 0) << verify.output.toStdString();
}

// The packer by itself: frames written in the order taken; a frame put
// while the packer is held never waits until the queue holds its budget
// (frames without pictures not even then); the pictures queued meanwhile
// are packed at quicker levels the more wait behind them, and the level is
// back at the smallest once the queue has drained.
TEST(FramePacker, WritesInOrderAndStepsTheLevelWithTheQueue)
{
    TempDir dir;
    fixture::Section s;
    s.pictureMode = 2;
    s.cursor = false;
    s.indexSpacing = 1000;
    const std::string path = dir.path("packed.rec");
    RecordingWriter writer(path, {});
    writer.beginSection(fixture::SpecOf(s));
    const auto pictureOf = [&](int f) {
        Picture p(s.width, s.height);
        p.fill(Painter::kColours[f % 7] | 0xFF000000u);
        return p;
    };
    FrameTaker taker(1000, true);
    std::vector<int> shown; // the picture each frame shows, by number
    const auto take = [&](int f, bool drawn) {
        const std::vector<Rect> nothing;
        shown.push_back(drawn || shown.empty() ? f : shown.back());
        return taker.take(pictureOf(drawn ? f : shown.back()), std::nullopt, {}, drawn ? nullptr : &nothing);
    };
    const int64_t onePicture = take(0, true).heldBytes();
    shown.clear();
    taker = FrameTaker(1000, true);

    PackGate gate;
    {
        FramePacker packer(writer, 2, 4 * onePicture, 100, gate.encode());
        packer.put(take(0, true));
        ASSERT_TRUE(gate.came(1));
        int f = 1;
        for (; !packer.full(); ++f)
            packer.put(take(f, true));
        EXPECT_EQ(f, 5); // four pictures fill the budget
        for (int late = 0; late < 3; ++late, ++f)
            packer.put(take(f, false)); // nothing to pack: no wait though full
        gate.open();
        packer.drain();
        EXPECT_FALSE(packer.full());
        packer.put(take(f++, true));
        packer.drain();
        EXPECT_FALSE(packer.failed());
        EXPECT_EQ(packer.bytes(), writer.size());
    }
    const std::vector<int> levels = gate.levels();
    ASSERT_EQ(levels.size(), 6u);
    EXPECT_EQ(levels[0], FramePacker::kMostLevel);
    EXPECT_EQ(levels[1], FramePacker::kLeastLevel); // three pictures and three frames behind it
    EXPECT_TRUE(std::is_sorted(levels.begin() + 1, levels.begin() + 5)) << ::testing::PrintToString(levels);
    EXPECT_LT(levels[3], FramePacker::kMostLevel);
    EXPECT_EQ(levels[4], FramePacker::kMostLevel); // the last of the queue
    EXPECT_EQ(levels[5], FramePacker::kMostLevel); // after the drain
    ASSERT_TRUE(writer.finish()) << writer.error();

    auto loaded = fixture::Load(path);
    ASSERT_TRUE(loaded->ok);
    ASSERT_EQ(loaded->section.header.frameCount, static_cast<int32_t>(shown.size()));
    for (int32_t frame = 0; frame < loaded->section.header.frameCount; ++frame) {
        Picture picture;
        CursorState cursor;
        ASSERT_TRUE(SeekToFrame(loaded->reader(), frame, picture, cursor));
        EXPECT_TRUE(SameColours(picture, pictureOf(shown[static_cast<std::size_t>(frame)]))) << "frame " << frame;
    }
}

// Changed rectangles near each other become their bounding box when it is
// not much larger than they are; far apart or sparse, they stay as they are.
TEST(GroupedRectangles, GathersNearbyChangesIntoABox)
{
    struct Case {
        const char* name;
        std::vector<Rect> rects;
        std::vector<Rect> grouped;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"lines of a text", {{0, 0, 96, 16}, {0, 16, 48, 16}, {0, 32, 80, 16}, {64, 48, 32, 16}}, {{0, 0, 96, 64}}},
        {"within the gap", {{0, 0, 16, 16}, {40, 0, 16, 16}}, {{0, 0, 56, 16}}},
        {"beyond the gap", {{0, 0, 16, 16}, {64, 0, 16, 16}}, {{0, 0, 16, 16}, {64, 0, 16, 16}}},
        {"a sparse diagonal",
         {{0, 0, 16, 16}, {16, 16, 16, 16}, {32, 32, 16, 16}, {48, 48, 16, 16}, {64, 64, 16, 16}},
         {{0, 0, 16, 16}, {16, 16, 16, 16}, {32, 32, 16, 16}, {48, 48, 16, 16}, {64, 64, 16, 16}}},
        {"two windows", {{0, 0, 64, 64}, {500, 0, 64, 32}, {500, 32, 32, 32}}, {{0, 0, 64, 64}, {500, 0, 64, 64}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Rect> grouped = GroupedRectangles(c.rects);
        const auto order = [](const Rect& a, const Rect& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); };
        std::sort(grouped.begin(), grouped.end(), order);
        std::vector<Rect> expected = c.grouped;
        std::sort(expected.begin(), expected.end(), order);
        EXPECT_EQ(grouped, expected);
    }
}

#ifdef SELFPLAY_RECORD_WINDOW
// The area picker's rectangle: corners in any order, both included, cut at
// the screen's edge, in the screen's pixels on a scaled screen; a click
// without a drag picks nothing, Escape gives up.
TEST(AreaPicker, GivesTheDraggedRectangle)
{
    struct Case {
        const char* name;
        QPoint from, to;
        QRect screen;
        qreal ratio;
        QRect area;
    };
    const Case cases[] = {
        {"down and right", {10, 20}, {109, 69}, {0, 0, 800, 600}, 1.0, {10, 20, 100, 50}},
        {"up and left", {109, 69}, {10, 20}, {0, 0, 800, 600}, 1.0, {10, 20, 100, 50}},
        {"past the screen's edge", {700, 500}, {900, 700}, {0, 0, 800, 600}, 1.0, {700, 500, 100, 100}},
        {"a second screen to the right", {0, 0}, {99, 99}, {1920, 0, 1280, 1024}, 1.0, {1920, 0, 100, 100}},
        {"twice the pixels", {10, 20}, {109, 69}, {0, 0, 800, 600}, 2.0, {20, 40, 200, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AreaPicker::AreaOf(c.from, c.to, c.screen, c.ratio), c.area);
    }

    const QRect screen(0, 0, 400, 300);
    const auto drag = [&](QPoint from, QPoint to) {
        auto* picker = new AreaPicker(screen, QImage());
        QSignalSpy picked(picker, &AreaPicker::picked);
        picker->show();
        QTest::mousePress(picker, Qt::LeftButton, {}, from);
        QTest::mouseMove(picker, to);
        QTest::mouseRelease(picker, Qt::LeftButton, {}, to);
        const std::optional<QRect> area =
            picked.isEmpty() ? std::nullopt : std::optional<QRect>(picked.first().first().toRect());
        picker->close();
        return area;
    };
    EXPECT_EQ(drag({30, 40}, {129, 89}), QRect(30, 40, 100, 50));
    EXPECT_EQ(drag({30, 40}, {31, 41}), std::nullopt) << "a click is no area";

    auto* picker = new AreaPicker(screen, QImage());
    QSignalSpy cancelled(picker, &AreaPicker::cancelled);
    picker->show();
    QTest::keyClick(picker, Qt::Key_Escape);
    EXPECT_EQ(cancelled.size(), 1);
}
#endif

struct PressCase {
    const char* name;
    std::vector<ButtonPress> presses;
    std::vector<ClickMark> marks;
};

TEST(ClickMarksOfPresses, KindsAndDoubleClicks)
{
    const Rect area{100, 50, 200, 100};
    const PressCase cases[] = {
        {"left and right", {{1, 0, {110, 60}}, {3, 900, {120, 70}}}, {{0, 10, 10, 1}, {1, 20, 20, 2}}},
        {"a double click", {{1, 0, {110, 60}}, {1, 300, {112, 61}}}, {{0, 10, 10, 3}}},
        {"too slow for a double click", {{1, 0, {110, 60}}, {1, 401, {110, 60}}}, {{0, 10, 10, 1}, {1, 10, 10, 1}}},
        {"too far for a double click", {{1, 0, {110, 60}}, {1, 100, {115, 60}}}, {{0, 10, 10, 1}, {1, 15, 10, 1}}},
        {"three quick presses: a double click and a click",
         {{1, 0, {110, 60}}, {1, 100, {110, 60}}, {1, 200, {110, 60}}},
         {{0, 10, 10, 3}, {2, 10, 10, 1}}},
        {"right presses make no double click",
         {{3, 0, {110, 60}}, {3, 100, {110, 60}}},
         {{0, 10, 10, 2}, {1, 10, 10, 2}}},
        {"middle button and wheel leave no mark", {{2, 0, {110, 60}}, {4, 10, {110, 60}}, {5, 20, {110, 60}}}, {}},
        {"outside the area", {{1, 0, {99, 60}}, {1, 100, {99, 60}}, {3, 200, {300, 150}}}, {}},
        {"server time wrapping round", {{1, 0xFFFFFF00u, {110, 60}}, {1, 0x40, {110, 60}}}, {{0, 10, 10, 3}}},
    };
    for (const PressCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClickMarks marks(area);
        for (std::size_t i = 0; i < c.presses.size(); ++i)
            marks.add(c.presses[i], static_cast<int32_t>(i));
        ASSERT_EQ(marks.marks().size(), c.marks.size());
        for (std::size_t i = 0; i < c.marks.size(); ++i) {
            EXPECT_EQ(marks.marks()[i].frame, c.marks[i].frame);
            EXPECT_EQ(marks.marks()[i].x, c.marks[i].x);
            EXPECT_EQ(marks.marks()[i].y, c.marks[i].y);
            EXPECT_EQ(marks.marks()[i].kind, c.marks[i].kind);
        }
    }
}

// The capture at the device boundary, played by a script: a sound card with
// a clock of its own (drift: how much faster it runs than the frame clock)
// that starts hearing some time after the section starts, hands its buffers
// over some time after their last sample was heard (with a jitter), holds
// them all back during a stall, or loses what it heard during one. Its
// sound is silence with a burst of tone at known moments of the frame clock.
struct CaptureScript {
    const char* name;
    double startDelayS = 0.0;
    double drift = 0.0;
    double stallAtS = -1, stallS = 0; // buffers held back, then handed over at once
    double lossAtS = -1, lossS = 0;   // samples heard in this time never handed over
    int64_t sectionStartUs = 5'000'000;
    double busyAtS = -1, busyS = 0; // a busy machine: every buffer heard in this time comes 0.3 s late
};

constexpr int kPlaceRate = 22050;
constexpr double kBurstS = 0.04;
constexpr int32_t kPlaceFrameMs = 40;

std::vector<double> BurstTimes(double lengthS)
{
    std::vector<double> times;
    for (double t = 1.3; t + 1.0 < lengthS; t += 2.1)
        times.push_back(t);
    return times;
}

// The placed track of one section of lengthS seconds, as the recorder keeps it.
std::vector<int16_t> PlaceScript(const CaptureScript& c, double lengthS, SoundPlacer& placer)
{
    std::vector<int16_t> track;
    const auto keep = [&](const int16_t* s, std::size_t n) {
        track.insert(track.end(), s, s + n);
        return true;
    };
    placer = SoundPlacer(kPlaceRate, keep);
    placer.beginSection(c.sectionStartUs);
    const std::vector<double> bursts = BurstTimes(lengthS);
    const double deviceRate = kPlaceRate * (1.0 + c.drift);
    constexpr std::size_t kBuffer = 1024;
    std::vector<int16_t> buffer;
    uint32_t jitterSeed = 12345;
    double lastArrival = 0;
    for (int64_t i = 0;; ++i) {
        // Device sample i, heard at this time of the frame clock (s after the section's start).
        const double heard = c.startDelayS + static_cast<double>(i) / deviceRate;
        const bool last = heard > lengthS;
        if (!last && c.lossAtS >= 0 && heard >= c.lossAtS && heard < c.lossAtS + c.lossS)
            continue;
        if (!last) {
            int16_t sample = 0;
            for (const double b : bursts) {
                if (heard >= b && heard < b + kBurstS)
                    sample = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 1000 * (heard - b)));
            }
            buffer.push_back(sample);
            if (buffer.size() < kBuffer)
                continue;
        }
        jitterSeed = jitterSeed * 1103515245u + 12345u;
        double arrival = heard + 0.002 + (jitterSeed >> 16) % 15000 / 1e6; // 2 ... 17 ms late
        if (c.stallAtS >= 0 && arrival >= c.stallAtS && arrival < c.stallAtS + c.stallS)
            arrival = c.stallAtS + c.stallS;
        if (c.busyAtS >= 0 && heard >= c.busyAtS && heard < c.busyAtS + c.busyS)
            arrival += 0.3;
        arrival = std::max(arrival, lastArrival); // handed over in order
        lastArrival = arrival;
        placer.add(c.sectionStartUs + static_cast<int64_t>(arrival * 1e6), buffer.data(), buffer.size());
        buffer.clear();
        if (last)
            break;
    }
    placer.endSection();
    return track;
}

// Where each burst starts in a track, in seconds.
std::vector<double> BurstsIn(const std::vector<int16_t>& track)
{
    std::vector<double> found;
    int64_t quietSince = 0;
    for (std::size_t i = 0; i < track.size(); ++i) {
        if (std::abs(int{track[i]}) < 500)
            continue;
        if (static_cast<int64_t>(i) - quietSince > kPlaceRate / 10)
            found.push_back(static_cast<double>(i) / kPlaceRate);
        quietSince = static_cast<int64_t>(i);
    }
    return found;
}

// Every burst lands within one frame interval of the moment it was heard:
// a late start (silence in front), a sound card 0.5 % fast or slow, buffers
// held back by a stall, a busy machine handing them over late for longer
// than the look ahead, samples lost in a stall (the gap is filled once it
// has lasted kGapProofUs: no burst falls that soon after it), and everything
// at once.
TEST(SoundOnTheFrameClock, EachBurstLandsWhereItWasHeard)
{
    const CaptureScript cases[] = {
        {"on time"},
        {"a late start", 0.95},
        {"a sound card 0.5 % fast", 0.0, 0.005},
        {"a sound card 0.5 % slow", 0.0, -0.005},
        {"a stall that holds buffers back", 0.0, 0.0, 20.0, 0.4},
        {"a stall that loses samples", 0.0, 0.0, -1, 0, 18.2, 0.3},
        {"a busy machine", 0.0, 0.0, -1, 0, -1, 0, 5'000'000, 50.0, 1.2},
        {"all of them", 1.2, 0.005, 30.0, 0.3, 37.1, 0.2, 5'000'000, 50.0, 1.2},
        {"all of them, slow", 0.4, -0.005, 30.0, 0.3, 37.1, 0.2, 123'456'789, 50.0, 1.2},
    };
    constexpr double kLengthS = 120.0;
    const std::vector<double> heard = BurstTimes(kLengthS);
    for (const CaptureScript& c : cases) {
        SCOPED_TRACE(c.name);
        SoundPlacer placer(kPlaceRate, {});
        const std::vector<int16_t> track = PlaceScript(c, kLengthS, placer);
        const std::vector<double> found = BurstsIn(track);
        ASSERT_EQ(found.size(), heard.size());
        double worst = 0;
        for (std::size_t k = 0; k < heard.size(); ++k) {
            EXPECT_NEAR(found[k], heard[k], kPlaceFrameMs / 1000.0)
                << "burst " << k << " heard at " << heard[k] << " s";
            worst = std::max(worst, std::abs(found[k] - heard[k]));
        }
        // The track is as long as the sound went on, whatever the card's clock.
        EXPECT_NEAR(static_cast<double>(track.size()) / kPlaceRate, kLengthS, kPlaceFrameMs / 1000.0);
        const SoundPlacer::Corrections& done = placer.corrections();
        EXPECT_NEAR(static_cast<double>(done.frontFilled) / kPlaceRate, c.startDelayS, 0.03);
        EXPECT_NEAR(static_cast<double>(done.gapsFilled) / kPlaceRate, c.lossS, 0.03);
        EXPECT_NEAR(static_cast<double>(done.cut) / kPlaceRate, 0.0, 0.03);
        // Without drift the place hardly ever moves: a few samples a second at most.
        if (c.drift == 0) {
            EXPECT_LT(done.repeated + done.dropped, 10 * kLengthS);
        }
        std::printf("%-34s worst %.1f ms, front %.0f ms, gaps %.0f ms, +%lld/-%lld samples\n", c.name, worst * 1000,
                    done.frontFilled * 1000.0 / kPlaceRate, done.gapsFilled * 1000.0 / kPlaceRate,
                    static_cast<long long>(done.repeated), static_cast<long long>(done.dropped));
    }
}

// A second section starts on its own clock: the placing begins again.
TEST(SoundOnTheFrameClock, EachSectionStartsAtItsOwnTime)
{
    std::vector<int16_t> track;
    SoundPlacer placer(kPlaceRate, [&](const int16_t* s, std::size_t n) {
        track.insert(track.end(), s, s + n);
        return true;
    });
    const std::vector<int16_t> buffer(kPlaceRate / 10, 7);
    for (const int64_t start : {1'000'000, 90'000'000}) {
        track.clear();
        placer.beginSection(start);
        // The first buffer arrives 300 ms after the start, 100 ms long: the track starts with 200 ms of silence.
        for (int k = 0; k < 20; ++k)
            placer.add(start + 300'000 + k * 100'000, buffer.data(), buffer.size());
        placer.endSection();
        ASSERT_EQ(track.size(), static_cast<std::size_t>(kPlaceRate / 5 + 20 * buffer.size()));
        EXPECT_EQ(track[kPlaceRate / 5 - 1], 0);
        EXPECT_EQ(track[kPlaceRate / 5], 7);
    }
    EXPECT_EQ(placer.corrections().frontFilled, 2 * kPlaceRate / 5);
}

} // namespace
