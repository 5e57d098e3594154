// SPDX-License-Identifier: GPL-3.0-or-later
// Caption, time label, click rings and cursor drawn over a picture.
#include "media/Icon.h"
#include "qtdraw/OverlayPaint.h"

#include <gtest/gtest.h>

#include <QFontInfo>

namespace {

constexpr uint32_t kWhite = Rgb(255, 255, 255);
constexpr uint32_t kBlack = Rgb(0, 0, 0);
constexpr uint32_t kRed = Rgb(255, 0, 0);

Picture Filled(int w, int h, uint32_t c)
{
    return Picture(w, h, c);
}

// Counts exact matches only. Smoothed edges of text blend with the background and are left out,
// which is why the tests ask for a minimum and not for an exact number.
int CountColour(const Picture& image, uint32_t c)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += image.pixel(x, y) == c;
    return n;
}

TEST(Overlay, WindowsColourValuesAreBlueGreenRed)
{
    EXPECT_EQ(ColorFromWindows(0x000000FF), QColor(255, 0, 0));
    EXPECT_EQ(ColorFromWindows(0x00FF0000), QColor(0, 0, 255));
    EXPECT_EQ(ColorFromWindows(0x0000FF00), QColor(0, 255, 0));
    // Three different bytes fix the order: the lowest, 0x56, is red and the highest, 0x12, is
    // blue.
    EXPECT_EQ(ColorFromWindows(0x00123456), QColor(0x56, 0x34, 0x12));
}

TEST(Overlay, ChineseFaceNamesMapToAnInstalledFace)
{
    // The substitutions have to be in place before the fonts below are resolved. QFontInfo reports
    // the face really used, where QFont would repeat the name asked for, so a WenQuanYi font must
    // be installed for this to pass.
    InstallFontSubstitutions();
    for (const char* name : {"宋体", "MS Sans Serif"}) {
        QFont font(QString::fromUtf8(name));
        EXPECT_TRUE(QFontInfo(font).family().contains(QStringLiteral("WenQuanYi"))) << name;
    }
    Picture canvas = Filled(120, 30, kWhite);
    CaptionStyle style;
    style.text = "演示";
    style.fontName = "宋体";
    style.sizePoints = 12;
    style.color = 0x000000FF;
    DrawCaption(canvas, style);
    EXPECT_GT(CountColour(canvas, kRed), 20);
}

TEST(Overlay, CaptionStylesChangeTheText)
{
    InstallFontSubstitutions();
    CaptionStyle plain;
    plain.text = "Abc 字";
    plain.sizePoints = 14;
    plain.x = 4;
    plain.y = 2;
    Picture base = Filled(160, 40, kWhite);
    DrawCaption(base, plain);
    for (int variant = 0; variant < 4; ++variant) {
        // Each variant starts from the plain style again and switches on one flag: the chain of
        // conditions yields the chosen field itself, and the assignment goes to it.
        CaptionStyle styled = plain;
        (variant == 0   ? styled.bold
         : variant == 1 ? styled.italic
         : variant == 2 ? styled.underline
                        : styled.strikeOut) = true;
        Picture image = Filled(160, 40, kWhite);
        DrawCaption(image, styled);
        EXPECT_NE(image, base) << variant;
    }
    // The top-left corner of the text lies at (x, y): nothing above or left of it.
    for (int x = 0; x < base.width(); ++x)
        EXPECT_EQ(base.pixel(x, 0), kWhite);
}

TEST(Overlay, TimeLabelIsRedInTheTopRightCornerAndRestoresWithoutTrace)
{
    Picture canvas = Filled(300, 60, Rgb(10, 20, 30));
    // An odd pixel inside the label's area, so that restoring has to bring back the saved pixels;
    // filling with the background colour would fail.
    canvas.setPixel(250, 5, Rgb(1, 2, 3));
    const Picture before = canvas;
    const Picture background = SaveTimeLabelBackground(canvas);
    EXPECT_EQ(background.rect(), (Rect{0, 0, 100, 20}));
    DrawTimeLabel(canvas, "1:37/1:37");
    EXPECT_GT(CountColour(canvas, kRed), 10);
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x)
            if (canvas.pixel(x, y) != before.pixel(x, y)) {
                // The label's box is 100 x 20, so on a canvas 300 wide it starts at x = 200.
                ASSERT_TRUE(x >= 200 && y < 20) << x << "," << y;
            }
    RestoreTimeLabelBackground(canvas, background);
    EXPECT_EQ(canvas, before);
}

TEST(Overlay, ClickRingsByKind)
{
    struct Case {
        std::string kind;
        uint32_t colour;
        bool outerRing;
    };
    // The unknown kind "x" is drawn as a plain left click, one red ring.
    for (const Case& c :
         {Case{"1", kRed, false}, Case{"2", Rgb(255, 255, 0), false}, Case{"3", kRed, true}, Case{"x", kRed, false}}) {
        Picture canvas = Filled(100, 100, kBlack);
        DrawClickRings(canvas, 50, 50, c.kind);
        EXPECT_EQ(canvas.pixel(50, 50), kBlack) << c.kind;   // clear inside
        EXPECT_EQ(canvas.pixel(35, 50), c.colour) << c.kind; // radius 15
        EXPECT_EQ(canvas.pixel(50, 35), c.colour) << c.kind;
        // Compares two truths: the pixel 20 left of the centre has the ring's colour exactly when
        // an outer ring is expected.
        EXPECT_EQ(canvas.pixel(30, 50) == c.colour, c.outerRing) << c.kind; // radius 20
    }
}

TEST(Overlay, CursorBackgroundOutsideTheCanvasRestoresCleanly)
{
    const auto icon = LoadIcon(MakeArrowCursorIcon().data(), MakeArrowCursorIcon().size());
    ASSERT_TRUE(icon.has_value());
    Picture canvas = Filled(64, 48, Rgb(0, 128, 0));
    const Picture before = canvas;
    // Inside the canvas, over its top-left corner, over its bottom-right corner, and wholly
    // outside. The canvas is reused, so a trace left at one position would also fail the next
    // ones.
    for (const Point at : {Point{10, 10}, Point{-5, -10}, Point{60, 40}, Point{-1000, -1000}}) {
        const Picture background =
            SaveCursorBackground(canvas, float(at.x), float(at.y), icon->width(), icon->height());
        DrawCursor(canvas, at.x, at.y, *icon);
        // Only here must the cursor be seen to change the canvas; without this check, a DrawCursor
        // that did nothing would pass. At (-1000, -1000) there is nothing to change.
        if (at == Point{10, 10}) {
            EXPECT_NE(canvas, before);
        }
        RestoreBackground(canvas, background, at.x, at.y);
        EXPECT_EQ(canvas, before) << at.x << "," << at.y;
    }
}

TEST(Overlay, GlideCoordinatesFollowTheSteps)
{
    EXPECT_EQ(TruncToPixel(GlideCoordinate(100, 103, 1, 3)), 101);
    EXPECT_EQ(TruncToPixel(GlideCoordinate(100, 103, 2, 3)), 102);
    // A third of the way from 10 to 0 is 6.67 and two thirds 3.33; the fraction is dropped, not
    // rounded.
    EXPECT_EQ(TruncToPixel(GlideCoordinate(10, 0, 1, 3)), 6);
    EXPECT_EQ(TruncToPixel(GlideCoordinate(10, 0, 2, 3)), 3);
    // Truncation goes towards zero, so -0.5 gives 0 and not -1. A value beyond the range of int is
    // held at 100000000, as converting it directly would be undefined.
    EXPECT_EQ(TruncToPixel(-0.5f), 0);
    EXPECT_EQ(TruncToPixel(3.0e9f), 100000000);
}

} // namespace
