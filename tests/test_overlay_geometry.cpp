// SPDX-License-Identifier: GPL-3.0-or-later
// Where the overlays go, as every front end places them: rings by click
// kind, the time label's corner, the cursor's saved background at any
// position a file can give.
#include "engine/Overlay.h"
#include "media/Icon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(OverlayGeometry, RingsByClickKind)
{
    constexpr uint32_t red = Rgb(255, 0, 0);
    constexpr uint32_t yellow = Rgb(255, 255, 0);
    struct Case {
        std::string kind;
        std::vector<ClickRing> rings;
    };
    const Case cases[] = {
        {"1", {{Rect{35, 25, 29, 29}, red, 2}}},
        {"2", {{Rect{35, 25, 29, 29}, yellow, 2}}},
        {"3", {{Rect{30, 20, 39, 39}, red, 2}, {Rect{35, 25, 29, 29}, red, 2}}},
        {"", {{Rect{35, 25, 29, 29}, red, 2}}},
    };
    for (const Case& c : cases) {
        const std::vector<ClickRing> rings = ClickRings(50, 40, c.kind);
        ASSERT_EQ(rings.size(), c.rings.size()) << c.kind;
        for (std::size_t i = 0; i < rings.size(); ++i) {
            EXPECT_EQ(rings[i].bounds, c.rings[i].bounds) << c.kind << " ring " << i;
            EXPECT_EQ(rings[i].color, c.rings[i].color) << c.kind << " ring " << i;
            EXPECT_EQ(rings[i].penWidth, c.rings[i].penWidth) << c.kind << " ring " << i;
        }
    }
}

TEST(OverlayGeometry, TimeLabelSitsInTheTopRightCorner)
{
    const Picture canvas(300, 60, Rgb(1, 2, 3));
    EXPECT_EQ(TimeLabelPosition(canvas), (Point{200, 0}));
    const Picture saved = SaveTimeLabelBackground(canvas);
    EXPECT_EQ(saved.rect(), (Rect{0, 0, kTimeLabelWidth, kTimeLabelHeight}));
    // A canvas narrower than the label: what lies outside it is saved as zeros.
    const Picture narrow(60, 10, Rgb(9, 9, 9));
    const Picture part = SaveTimeLabelBackground(narrow);
    EXPECT_EQ(part.pixel(39, 0), 0u);
    EXPECT_EQ(part.pixel(40, 0), Rgb(9, 9, 9));
    EXPECT_EQ(part.pixel(40, 10), 0u);
}

// The saved background always has the icon's size, wherever the cursor is:
// a fractional position left of the origin or a sum that loses its fraction
// far from it makes the truncated rectangle a pixel narrower or wider, and it
// is fitted. At whole positions, restoring it leaves the canvas as it was.
TEST(OverlayGeometry, CursorBackgroundHasTheIconsSizeAndRestoresCleanly)
{
    Picture canvas(64, 48);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            canvas.setPixel(x, y, Rgb(x * 4, y * 5, 7));
    const Picture before = canvas;
    const auto icon = LoadIcon(MakeArrowCursorIcon().data(), MakeArrowCursorIcon().size());
    ASSERT_TRUE(icon.has_value());
    const Rect iconRect{0, 0, icon->width(), icon->height()};
    for (const float x : {-5.5f, 16777215.0f})
        EXPECT_EQ(SaveCursorBackground(canvas, x, x, icon->width(), icon->height()).rect(), iconRect) << x;
    const float positions[][2] = {{10, 10}, {-7, 3}, {60, 40}, {-1.0e9f, 5}, {16777215.0f, 2}};
    for (const auto& p : positions) {
        const Picture saved = SaveCursorBackground(canvas, p[0], p[1], icon->width(), icon->height());
        ASSERT_EQ(saved.rect(), iconRect) << p[0] << "," << p[1];
        DrawCursor(canvas, TruncToPixel(p[0]), TruncToPixel(p[1]), *icon);
        RestoreBackground(canvas, saved, TruncToPixel(p[0]), TruncToPixel(p[1]));
        EXPECT_EQ(canvas, before) << p[0] << "," << p[1];
    }
}

TEST(OverlayGeometry, RecordingColoursAndFontSizes)
{
    EXPECT_EQ(RgbFromWindows(0x000000FF), Rgb(255, 0, 0));
    EXPECT_EQ(RgbFromWindows(0x00123456), Rgb(0x56, 0x34, 0x12));
    EXPECT_EQ(PointsToPixels(9), 12);
    EXPECT_EQ(PointsToPixels(-10), 13);
    EXPECT_EQ(PointsToPixels(0), 1);
    EXPECT_EQ(PointsToPixels(100000), 512);
}

} // namespace
