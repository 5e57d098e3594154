// SPDX-License-Identifier: GPL-3.0-or-later
// Real screen content for the export's figures, as PNG frames for
// `selfplay-tool pack`: a page of text scrolled in steps, a terminal printing
// coloured lines, and a grid of 1-pixel coloured lines with coloured digits
// and a box moving over it, each for a third of the time, 1920 x 1080.
//   selfplay-bench-screens DIR [--seconds S] [--fps N] [--text FILE]
// or the benchmark's synthetic desktop (bench/Content.h) as a recording:
//   selfplay-bench-screens --desktop OUT [--seconds S]
#include "../Content.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <cstdio>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

QStringList TextLines(const QString& path)
{
    QFile file(path);
    QStringList lines;
    if (file.open(QIODevice::ReadOnly))
        lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (lines.size() < 200)
        for (int i = 0; lines.size() < 2000; ++i)
            lines << QStringLiteral("%1  The recorder writes only the rectangles that changed since the frame before.")
                         .arg(i);
    return lines;
}

// A page of dark text on white, scrolled by `offset` lines, with a window
// frame and a title bar.
void TextPage(QPainter& p, const QStringList& lines, int offset, const QFont& font)
{
    p.fillRect(0, 0, kWidth, kHeight, QColor(0xee, 0xee, 0xee));
    p.fillRect(0, 0, kWidth, 36, QColor(0x2b, 0x57, 0x9a));
    p.setPen(Qt::white);
    p.setFont(font);
    p.drawText(16, 25, QStringLiteral("Document.txt — editor"));
    p.fillRect(40, 50, kWidth - 80, kHeight - 70, Qt::white);
    p.setPen(QColor(0x20, 0x20, 0x20));
    const int lineHeight = 22;
    for (int row = 0; row * lineHeight < kHeight - 90; ++row) {
        const QString& line = lines[(offset + row) % lines.size()];
        if (line.startsWith(QLatin1String("//")))
            p.setPen(QColor(0x00, 0x80, 0x00));
        else if (line.contains(QLatin1String("return")))
            p.setPen(QColor(0x00, 0x00, 0xc0));
        else
            p.setPen(QColor(0x20, 0x20, 0x20));
        p.drawText(60, 80 + row * lineHeight, line.left(150));
    }
}

// A terminal: black, lines in ANSI colours, the newest `count` lines.
void Terminal(QPainter& p, const QStringList& lines, int count, const QFont& font)
{
    static const QColor colours[] = {QColor(0xcd, 0x00, 0x00), QColor(0x00, 0xcd, 0x00), QColor(0x55, 0x55, 0xff),
                                     QColor(0xcd, 0xcd, 0x00), QColor(0x00, 0xcd, 0xcd), QColor(0xcd, 0x00, 0xcd),
                                     QColor(0xe5, 0xe5, 0xe5)};
    p.fillRect(0, 0, kWidth, kHeight, Qt::black);
    p.setFont(font);
    const int lineHeight = 20;
    const int rows = (kHeight - 20) / lineHeight;
    const int first = std::max(0, count - rows);
    for (int i = first; i < count; ++i) {
        const int y = 20 + (i - first) * lineHeight;
        const QString& line = lines[i % lines.size()];
        // A coloured prompt and file names, the rest grey.
        p.setPen(colours[1]);
        p.drawText(10, y, QStringLiteral("user@host"));
        p.setPen(colours[2]);
        p.drawText(110, y, QStringLiteral("~/src$"));
        p.setPen(colours[static_cast<std::size_t>(i) % 7]);
        p.drawText(190, y, line.left(140));
    }
}

// Thin lines of every colour on white, coloured digits in the cells and a
// box moving over them.
void Grid(QPainter& p, int frame, const QFont& font)
{
    p.fillRect(0, 0, kWidth, kHeight, Qt::white);
    for (int x = 0; x < kWidth; x += 24) {
        p.setPen(QColor::fromHsv((x * 7) % 360, 255, 220));
        p.drawLine(x, 0, x, kHeight - 1);
    }
    for (int y = 0; y < kHeight; y += 24) {
        p.setPen(QColor::fromHsv((y * 11) % 360, 255, 200));
        p.drawLine(0, y, kWidth - 1, y);
    }
    p.setFont(font);
    for (int y = 0; y < kHeight / 24; y += 2)
        for (int x = 0; x < kWidth / 24; x += 3) {
            p.setPen(QColor::fromHsv(((x + y) * 37) % 360, 255, 180));
            p.drawText(x * 24 + 3, y * 24 + 18, QString::number((x * y + frame / 10) % 100));
        }
    const int bx = (frame * 12) % (kWidth - 300);
    p.fillRect(bx, 400, 300, 200, QColor(0xff, 0xe0, 0x80));
    p.setPen(Qt::black);
    p.drawRect(bx, 400, 300, 200);
    p.drawText(bx + 20, 500, QStringLiteral("frame %1").arg(frame));
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = QGuiApplication::arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: selfplay-bench-screens DIR [--seconds S] [--fps N] [--text FILE]\n");
        return 2;
    }
    if (args[1] == QLatin1String("--desktop") && args.size() >= 3) {
        const int seconds = args.size() >= 5 && args[3] == QLatin1String("--seconds") ? args[4].toInt() : 60;
        QString error;
        if (!bench::WriteDesktopRecording(args[2].toStdString(), seconds * 1000 / bench::kInterval, &error)) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        return 0;
    }
    const QString dir = args[1];
    int seconds = 60, fps = 10;
    QString textPath;
    for (int i = 2; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--seconds"))
            seconds = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--fps"))
            fps = args[i + 1].toInt();
        else if (args[i] == QLatin1String("--text"))
            textPath = args[i + 1];
    }
    QDir().mkpath(dir);
    const QStringList lines = TextLines(textPath);
    QFont mono(QStringLiteral("DejaVu Sans Mono"));
    mono.setPixelSize(15);
    QFont sans(QStringLiteral("DejaVu Sans"));
    sans.setPixelSize(13);
    const int frames = seconds * fps;
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    for (int f = 0; f < frames; ++f) {
        {
            QPainter p(&image);
            const int third = f * 3 / frames;
            const int local = f - third * frames / 3;
            if (third == 0)
                TextPage(p, lines, local / fps * 6, mono); // six lines a second, still in between
            else if (third == 1)
                Terminal(p, lines, 20 + local * 2 / 3, mono);
            else
                Grid(p, local, sans);
        }
        if (!image.save(QStringLiteral("%1/%2.png").arg(dir).arg(f))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(dir));
            return 1;
        }
    }
    return 0;
}
