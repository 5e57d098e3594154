// SPDX-License-Identifier: GPL-3.0-or-later
// One playback engine, every front end the same pixels: the desktop player's
// picture (offscreen, 1:1) and the exported frames agree at every frame, the
// first picture, cursor, icon change, stretches without cursor and click
// rings of every kind included, for a whole section, a range and a section
// whose record breaks. (The browser page is held against the same core by
// the browser tests.)
#include "app/Unit1.h"
#include "export/Export.h"
#include "platform/GuiMessageBox.h"
#include "platform/MediaTimer.h"
#include "qtdraw/QtPicture.h"
#include "support/Fixtures.h"
#include "ui/Unit2.h"

#include <QImage>
#include <gtest/gtest.h>

namespace {

using fixture::Section;

// A recording without text (the fonts of the front ends differ by design).
Section Plain()
{
    Section s;
    s.width = 160;
    s.height = 120;
    s.frames = 14;
    s.indexSpacing = 5;
    s.clicks = {{2, 30, 40, 1}, {6, 100, 60, 2}, {8, 80, 30, 3}, {12, 150, 110, 1}};
    s.settings.showClickMarks = 1;
    s.settings.showTime = 0;
    s.settings.fullScreen = 0;
    s.settings.maximized = 0;
    s.settings.border = 1;
    s.settings.autoExit = 1;
    return s;
}

class Conformance : public ::testing::Test {
protected:
    void SetUp() override
    {
        GuiMessageBox::installRecorder(&shown);
        MediaTimer::setHeldForTests(true); // the tests send every frame tick
        TPlayForm::screenSizeOverride = QSize(1024, 768);
        control = std::make_unique<TControlForm>();
        ControlForm = control.get();
    }
    void TearDown() override
    {
        if (form && !form->isClosed())
            form->close();
        form.reset();
        PlayForm = nullptr;
        ControlForm = nullptr;
        control.reset();
        commandLine.clear();
        GuiMessageBox::installRecorder(nullptr);
        MediaTimer::setHeldForTests(false);
        TPlayForm::screenSizeOverride = QSize();
    }

    // The exported frames from … to (all when not given), in order.
    std::vector<Picture> exported(const std::string& recording, std::optional<int32_t> from = {},
                                  std::optional<int32_t> to = {})
    {
        const std::string folder = dir.path("png" + std::to_string(exports++));
        ExportOptions options;
        options.input = QString::fromStdString(recording);
        options.output = QString::fromStdString(folder + "/%d.png");
        options.from = from;
        options.to = to;
        RecordingMessageSink messages;
        QString error;
        EXPECT_EQ(ExportRecording(options, messages, error), ExportStatus::Ok) << error.toStdString();
        std::vector<Picture> frames;
        for (int n = 0;; ++n) {
            const QImage image(QString::fromStdString(folder + "/" + std::to_string(n) + ".png"));
            if (image.isNull())
                break;
            frames.push_back(ToPicture(image.convertToFormat(QImage::Format_RGB32)));
        }
        return frames;
    }

    // The player's picture on screen.
    Picture screen() const { return ToPicture(form->Image1->canvas); }

    TPlayForm& play(const std::string& recording, const QByteArray& range = {})
    {
        commandLine = range;
        form = std::make_unique<TPlayForm>(QString::fromStdString(recording));
        PlayForm = form.get();
        form->FormShow();
        return *form;
    }

    // Plays on frame by frame, holding each picture against the export's.
    void expectSameFrames(const std::vector<Picture>& frames, int32_t first)
    {
        ASSERT_FALSE(frames.empty());
        for (std::size_t n = 0; n < frames.size(); ++n) {
            if (n > 0)
                form->sendPlayFrame();
            ASSERT_FALSE(form->isClosed()) << "frame " << first + static_cast<int32_t>(n);
            EXPECT_EQ(form->currentFrame - 1, first + static_cast<int32_t>(n));
            const Picture shownPicture = screen();
            EXPECT_EQ(fixture::MaxChannelDifference(shownPicture, frames[n]), 0)
                << "frame " << first + static_cast<int32_t>(n);
        }
        // The player ends where the export ended.
        form->sendPlayFrame();
        EXPECT_TRUE(form->isClosed());
    }

    fixture::TempDir dir;
    int exports = 0;
    QStringList shown;
    std::unique_ptr<TControlForm> control;
    std::unique_ptr<TPlayForm> form;
};

TEST_F(Conformance, PlayerAndExportShowTheSamePicturesFrameByFrame)
{
    const std::string recording = dir.path("plain.rec");
    ASSERT_TRUE(fixture::WriteRecording(recording, {Plain()}).ok);
    const std::vector<Picture> frames = exported(recording);
    ASSERT_EQ(frames.size(), 14u);
    play(recording);
    expectSameFrames(frames, 0);
    EXPECT_TRUE(shown.isEmpty()) << shown.join('|').toStdString();
}

TEST_F(Conformance, ARangeStartsAndEndsAlikeInPlayerAndExport)
{
    const std::string recording = dir.path("plain.rec");
    ASSERT_TRUE(fixture::WriteRecording(recording, {Plain()}).ok);
    // The player's range runs up to its second number; the export's --to names
    // the last frame shown.
    const std::vector<Picture> frames = exported(recording, 3, 8);
    ASSERT_EQ(frames.size(), 6u);
    play(recording, "playfromto(3,9)");
    expectSameFrames(frames, 3);
}

TEST_F(Conformance, ABrokenRecordEndsTheSectionAtTheSameFrame)
{
    const std::string recording = dir.path("broken.rec");
    const auto written = fixture::WriteRecording(recording, {Plain()});
    ASSERT_TRUE(written.ok);
    // The record of frame 7 is cut: its update rectangle claims no size.
    std::vector<uint8_t> bytes = fixture::ReadBytes(recording);
    auto loaded = fixture::Load(recording);
    ASSERT_TRUE(loaded && loaded->ok);
    FrameReader r = loaded->reader();
    Picture scratch = Picture(160, 120);
    CursorState cursor;
    ASSERT_TRUE(SeekToFrame(r, 6, scratch, cursor));
    const int64_t record = loaded->file->pos();
    // Behind the cursor pair and iconLength: the first update's marker, then its rectangle.
    const int64_t iconLength = fixture::Int32At(bytes, record + 8);
    const int64_t rectangle = record + 12 + iconLength + 4;
    ASSERT_GT(fixture::Int32At(bytes, rectangle - 4), 0) << "frame 7 changes the picture";
    fixture::PatchInt32(bytes, rectangle + 8, fixture::Int32At(bytes, rectangle)); // right = left
    ASSERT_TRUE(fixture::WriteBytes(recording, bytes));

    const std::vector<Picture> frames = exported(recording);
    ASSERT_EQ(frames.size(), 8u); // frames 0 to 7, the broken one as far as it got
    play(recording);
    expectSameFrames(frames, 0);
}

} // namespace
