// Caption, time label, click rings and cursor drawn over a picture.
#include "engine/Overlay.h"
#include "media/Icon.h"

#include <gtest/gtest.h>

#include <QFontInfo>

namespace {

QImage Filled(int w, int h, QColor c)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(c);
    return image;
}

int CountColour(const QImage& image, QColor c)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += image.pixelColor(x, y) == c;
    return n;
}

TEST(Overlay, WindowsColourValuesAreBlueGreenRed)
{
    EXPECT_EQ(ColorFromWindows(0x000000FF), QColor(255, 0, 0));
    EXPECT_EQ(ColorFromWindows(0x00FF0000), QColor(0, 0, 255));
    EXPECT_EQ(ColorFromWindows(0x0000FF00), QColor(0, 255, 0));
    EXPECT_EQ(ColorFromWindows(0x00123456), QColor(0x56, 0x34, 0x12));
}

TEST(Overlay, ChineseFaceNamesMapToAnInstalledFace)
{
    InstallFontSubstitutions();
    for (const char* name : {"宋体", "MS Sans Serif"}) {
        QFont font(QString::fromUtf8(name));
        EXPECT_TRUE(QFontInfo(font).family().contains(QStringLiteral("WenQuanYi"))) << name;
    }
    QImage canvas = Filled(120, 30, Qt::white);
    CaptionStyle style;
    style.text = QStringLiteral("演示");
    style.fontName = QStringLiteral("宋体");
    style.sizePoints = 12;
    style.color = 0x000000FF;
    DrawCaption(canvas, style);
    EXPECT_GT(CountColour(canvas, QColor(255, 0, 0)), 20);
}

TEST(Overlay, CaptionStylesChangeTheText)
{
    InstallFontSubstitutions();
    CaptionStyle plain;
    plain.text = QStringLiteral("Abc 字");
    plain.sizePoints = 14;
    plain.x = 4;
    plain.y = 2;
    QImage base = Filled(160, 40, Qt::white);
    DrawCaption(base, plain);
    for (int variant = 0; variant < 4; ++variant) {
        CaptionStyle styled = plain;
        (variant == 0 ? styled.bold : variant == 1 ? styled.italic : variant == 2 ? styled.underline : styled.strikeOut) = true;
        QImage image = Filled(160, 40, Qt::white);
        DrawCaption(image, styled);
        EXPECT_NE(image, base) << variant;
    }
    // The top-left corner of the text lies at (x, y): nothing above or left of it.
    for (int x = 0; x < base.width(); ++x)
        EXPECT_EQ(base.pixelColor(x, 0), QColor(Qt::white));
}

TEST(Overlay, TimeLabelIsRedInTheTopRightCornerAndRestoresWithoutTrace)
{
    QImage canvas = Filled(300, 60, QColor(10, 20, 30));
    canvas.setPixelColor(250, 5, QColor(1, 2, 3));
    const QImage before = canvas;
    const QImage background = SaveTimeLabelBackground(canvas);
    EXPECT_EQ(background.size(), QSize(100, 20));
    DrawTimeLabel(canvas, QStringLiteral("1:37/1:37"));
    EXPECT_GT(CountColour(canvas, QColor(255, 0, 0)), 10);
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x)
            if (canvas.pixel(x, y) != before.pixel(x, y)) {
                ASSERT_TRUE(x >= 200 && y < 20) << x << "," << y;
            }
    RestoreTimeLabelBackground(canvas, background);
    EXPECT_EQ(canvas, before);
}

TEST(Overlay, ClickRingsByKind)
{
    struct Case {
        QByteArray kind;
        QColor colour;
        bool outerRing;
    };
    for (const Case& c : {Case{"1", QColor(255, 0, 0), false}, Case{"2", QColor(255, 255, 0), false},
                          Case{"3", QColor(255, 0, 0), true}, Case{"x", QColor(255, 0, 0), false}}) {
        QImage canvas = Filled(100, 100, Qt::black);
        DrawClickRings(canvas, 50, 50, c.kind);
        EXPECT_EQ(canvas.pixelColor(50, 50), QColor(Qt::black)) << c.kind.constData(); // clear inside
        EXPECT_EQ(canvas.pixelColor(35, 50), c.colour) << c.kind.constData();         // radius 15
        EXPECT_EQ(canvas.pixelColor(50, 35), c.colour) << c.kind.constData();
        EXPECT_EQ(canvas.pixelColor(30, 50) == c.colour, c.outerRing) << c.kind.constData(); // radius 20
    }
}

TEST(Overlay, CursorBackgroundOutsideTheCanvasRestoresCleanly)
{
    const auto icon = LoadIcon(MakeArrowCursorIcon().data(), MakeArrowCursorIcon().size());
    ASSERT_TRUE(icon.has_value());
    QImage canvas = Filled(64, 48, QColor(0, 128, 0));
    const QImage before = canvas;
    for (const QPoint at : {QPoint(10, 10), QPoint(-5, -10), QPoint(60, 40), QPoint(-1000, -1000)}) {
        const QImage background = SaveCursorBackground(canvas, float(at.x()), float(at.y()), icon->width(), icon->height());
        DrawCursor(canvas, at.x(), at.y(), *icon);
        if (at == QPoint(10, 10)) {
            EXPECT_NE(canvas, before);
        }
        RestoreBackground(canvas, background, at.x(), at.y());
        EXPECT_EQ(canvas, before) << at.x() << "," << at.y();
    }
}

TEST(Overlay, GlideCoordinatesFollowTheSteps)
{
    EXPECT_EQ(TruncToPixel(GlideCoordinate(100, 103, 1, 3)), 101);
    EXPECT_EQ(TruncToPixel(GlideCoordinate(100, 103, 2, 3)), 102);
    EXPECT_EQ(TruncToPixel(GlideCoordinate(10, 0, 1, 3)), 6);
    EXPECT_EQ(TruncToPixel(GlideCoordinate(10, 0, 2, 3)), 3);
    EXPECT_EQ(TruncToPixel(-0.5f), 0);
    EXPECT_EQ(TruncToPixel(3.0e9f), 100000000);
}

} // namespace
