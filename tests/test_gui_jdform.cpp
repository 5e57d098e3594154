// SPDX-License-Identifier: GPL-3.0-or-later
// The opening progress window: its look, its label for one or several
// sections, and that it stays painted while an extraction holds the UI thread.
#include "authoring/SoundEncoder.h"
#include "ui/Unit3.h"

#include <QEvent>
#include <QFontInfo>
#include <QObject>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>

namespace {

// The constructor alone must do all this: publish the form through the global JdForm, set the
// frameless always-on-top flags and lay out label and bar. As setSection has not been called, the
// label carries the plain text without a section number.
TEST(JdForm, LooksLikeTheOpeningWindow)
{
    TJdForm form;
    EXPECT_EQ(JdForm, &form);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("进度"));
    EXPECT_EQ(form.size(), QSize(386, 64));
    EXPECT_TRUE(form.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(form.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(form.isWindow());
    EXPECT_EQ(form.Label1->text(), QStringLiteral("正在打开"));
    EXPECT_EQ(form.Label1->pos(), QPoint(8, 8));
    EXPECT_EQ(form.Label1->font().pixelSize(), 13);
    EXPECT_TRUE(form.Label1->font().bold());
    EXPECT_EQ(form.Label1->palette().color(QPalette::WindowText), QColor(Qt::blue));
    EXPECT_EQ(form.ProgressBar1->geometry(), QRect(8, 32, 377, 17));
    EXPECT_FALSE(form.isVisible()); // shown only when an extraction begins
}

TEST(JdForm, JdFormIsClearedWithTheWindow)
{
    {
        // The inner scope destroys the form, so its destructor has to take the pointer back out of
        // the global; code that looks at JdForm later would otherwise reach a destroyed window.
        TJdForm form;
        EXPECT_EQ(JdForm, &form);
    }
    EXPECT_EQ(JdForm, nullptr);
}

TEST(JdForm, LabelNamesTheSectionOfASeveralSectionRecording)
{
    // The section index counts from 0 and the label from 1, so index 2 must read 第3节. Without
    // multiSection the index is ignored: {false, 2} gives the plain text.
    struct Case {
        bool multiSection;
        int32_t currentSection;
        const char* text;
    } cases[] = {
        {false, 0, "正在打开"},
        {false, 2, "正在打开"},
        {true, 0, "正在打开第1节"},
        {true, 2, "正在打开第3节"},
    };
    for (const Case& c : cases) {
        TJdForm form;
        form.setSection(c.multiSection, c.currentSection);
        EXPECT_EQ(form.Label1->text(), QString::fromUtf8(c.text));
        // The numbered text is longer than the plain one, so the label has to grow with it; a
        // smaller width would cut its end off.
        EXPECT_GE(form.Label1->width(), form.Label1->fontMetrics().horizontalAdvance(form.Label1->text()));
    }
}

// Paints of the bar and the value each showed.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QProgressBar* bar) : bar_(bar) { bar->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A filter runs before the bar handles the event, so value() is the number this paint is
        // about to draw. Returning false then lets the paint go through.
        if (watched == bar_ && event->type() == QEvent::Paint)
            painted.push_back(bar_->value());
        return false;
    }
    std::vector<int> painted;

private:
    QProgressBar* bar_;
};

TEST(JdForm, ShowsAndRepaintsWhileTheSoundIsUnpacked)
{
    std::vector<uint8_t> track(35000);
    for (std::size_t i = 0; i < track.size(); ++i)
        track[i] = static_cast<uint8_t>(i * 7);
    MemoryStream stream(EncodeSoundBlock(track, 1));
    TJdForm form;
    PaintWatch watch(form.ProgressBar1);
    std::vector<int> shownAtWrite;
    RecordingMessageSink messages;
    const int32_t result = ExtractSoundTo(
        stream, 1,
        [&](const uint8_t*, std::size_t) {
            EXPECT_TRUE(form.isVisible());
            EXPECT_EQ(form.ProgressBar1->maximum(), 4); // three steps + 1
            // -1 would mark a write that came before any paint. The 35000 bytes arrive in four
            // writes, and the first of them must already find the bar painted at 0.
            shownAtWrite.push_back(watch.painted.empty() ? -1 : watch.painted.back());
            return true;
        },
        messages, &form);
    EXPECT_EQ(result, 1);
    // each step was on screen before the next piece was written
    EXPECT_EQ(shownAtWrite, (std::vector<int>{0, 0, 1, 2}));
    EXPECT_FALSE(form.isVisible());
}

// Counts the messages that reach it.
class Receiver : public QObject {
public:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::User)
            ++posted;
        return QObject::event(event);
    }
    void timerEvent(QTimerEvent*) override { ++timer; }
    int posted = 0;
    int timer = 0;
};

TEST(JdForm, RepaintsWithoutHandingOutQueuedMessages)
{
    MemoryStream stream(EncodeSoundBlock(std::vector<uint8_t>(45000, 0x5A), 1));
    TJdForm form;
    PaintWatch watch(form.ProgressBar1);
    Receiver receiver;
    // The posted event and the zero-interval timer are both due before the extraction starts, so a
    // pass of the event loop inside it would raise a counter that the write callback checks.
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
    receiver.startTimer(0);
    RecordingMessageSink messages;
    int writes = 0;
    const int32_t result = ExtractSoundTo(
        stream, 1,
        [&](const uint8_t*, std::size_t) {
            ++writes;
            EXPECT_EQ(receiver.posted, 0);
            EXPECT_EQ(receiver.timer, 0);
            return true;
        },
        messages, &form);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(writes, 5);
    // every step reached the screen all the same
    std::vector<int> steps = watch.painted;
    // std::unique drops adjacent repeats only. Painting one value twice is therefore allowed,
    // while a step skipped or gone backwards would still show in the list.
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    EXPECT_EQ(steps, (std::vector<int>{0, 1, 2, 3}));
    // what was queued is handed out afterwards, by the event loop
    QCoreApplication::sendPostedEvents(&receiver);
    EXPECT_EQ(receiver.posted, 1);
}

TEST(JdForm, FailingExtractionClosesTheWindow)
{
    std::vector<uint8_t> block(8, 0);
    storeInt32(block.data(), 1);
    storeInt32(block.data() + 4, 100); // a chunk the block does not hold
    MemoryStream stream(block);
    TJdForm form;
    RecordingMessageSink messages;
    // The callback accepts everything, so the -1 has to come from the block: after its two words
    // no bytes are left for the 100 announced. The failure is told once, and the window must be
    // hidden on this path too.
    EXPECT_EQ(ExtractSoundTo(
                  stream, 2, [](const uint8_t*, std::size_t) { return true; }, messages, &form),
              -1);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(messages.messages.size(), 1u);
}

} // namespace
