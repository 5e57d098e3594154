// SPDX-License-Identifier: GPL-3.0-or-later
#include "Content.h"

#include "Zmbv.h"
#include "authoring/Writer.h"
#include "container/Stream.h"
#include "media/Icon.h"
#include "qtdraw/QtPicture.h"

#include <QDir>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>

namespace bench {

namespace {

// Names the content: change it whenever the pictures, the sound or the
// writer's settings change, so that an old cache is rewritten.
constexpr const char* kContentVersion = "bench-content 1: 1920x1080, 6000 frames, 10 fps, index 100, zmbv key 100";

// A small, fast generator whose sequence is the same everywhere (the
// standard distributions are not).
class Rng {
public:
    // The state follows from the seed alone, so a caller that seeds from an index, as makeGlyph
    // and sheetSelect do, gets the same details each time it draws that item again. Changing a
    // seed or adding a draw in the middle of a sequence alters everything drawn from it
    // afterwards.
    explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    uint32_t next()
    {
        // splitmix64
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
    }
    // One draw, reduced to 0 to n - 1. n must be positive, since zero would divide by zero.
    // between includes both ends: between(2, 4) is 2 + below(3), hence 2, 3 or 4.
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
    int between(int lo, int hi) { return lo + below(hi - lo + 1); }
    // Dividing by 2 to the 32nd keeps the result below 1, because the largest draw is one less
    // than that. So chance(0) is never true and chance(1) is always true.
    double unit() { return next() / 4294967296.0; }
    bool chance(double p) { return unit() < p; }

private:
    uint64_t state_;
};

// Packs an opaque 0xFFRRGGBB pixel, the layout of Format_RGB32. Clamping each channel lets callers
// overshoot, as the photo shading does, without a channel spilling into its neighbour.
uint32_t Rgb(int r, int g, int b)
{
    return 0xFF000000u | static_cast<uint32_t>(std::clamp(r, 0, 255)) << 16 |
           static_cast<uint32_t>(std::clamp(g, 0, 255)) << 8 | static_cast<uint32_t>(std::clamp(b, 0, 255));
}

// Blends channel by channel in integers, where weightOfA256 runs from 0 (all b) to 256 (all a).
// For a channel of 30 against 255 at weight 110: (30 * 110 + 255 * 146) >> 8 = 158. The result is
// opaque whatever alpha went in.
uint32_t Mix(uint32_t a, uint32_t b, int weightOfA256)
{
    auto channel = [&](int shift) {
        const int ca = static_cast<int>(a >> shift & 0xFF);
        const int cb = static_cast<int>(b >> shift & 0xFF);
        return (ca * weightOfA256 + cb * (256 - weightOfA256)) >> 8;
    };
    return Rgb(channel(16), channel(8), channel(0));
}

// The image must hold 32-bit pixels. The non-const scanLine detaches an image whose data is
// shared, so writing through it leaves earlier copies alone; the pictures waiting in FrameQueue
// depend on this.
uint32_t* Row(QImage& image, int y)
{
    return reinterpret_cast<uint32_t*>(image.scanLine(y));
}

void Fill(QImage& image, QRect r, uint32_t colour)
{
    // Clipping here lets callers pass rectangles that hang over the edge. A rectangle wholly
    // outside becomes empty, its bottom lies above its top, and the loop does not run.
    r &= image.rect();
    for (int y = r.top(); y <= r.bottom(); ++y)
        std::fill_n(Row(image, y) + r.left(), r.width(), colour);
}

// Draws a one-pixel border just inside r. QRect's right() and bottom() name the last pixel that
// belongs to the rectangle, so no offset is needed.
void Frame(QImage& image, QRect r, uint32_t colour)
{
    Fill(image, QRect(r.left(), r.top(), r.width(), 1), colour);
    Fill(image, QRect(r.left(), r.bottom(), r.width(), 1), colour);
    Fill(image, QRect(r.left(), r.top(), 1, r.height()), colour);
    Fill(image, QRect(r.right(), r.top(), 1, r.height()), colour);
}

// Copies src's rectangle from onto dst at to (both clipped by the caller).
void Blit(QImage& dst, QPoint to, const QImage& src, QRect from)
{
    // Row yields a pixel pointer while constScanLine yields a byte pointer, hence the factor of 4
    // on the source side only. constScanLine also avoids detaching the source.
    for (int y = 0; y < from.height(); ++y)
        std::memcpy(Row(dst, to.y() + y) + to.x(), src.constScanLine(from.top() + y) + from.left() * 4,
                    static_cast<std::size_t>(from.width()) * 4);
}

// ---- text ------------------------------------------------------------------

// A pixel font of made-up letters: each glyph a few strokes with
// anti-aliased edges, so text has the detail and the two or three shades of
// real screen text.
constexpr int kCellW = 9;
constexpr int kCellH = 18;
// Glyph 0 is blank. Glyphs 1 to 10 double as the digits 0 to 9 in the clock and the sheet, which
// add 1 to each digit.
constexpr int kGlyphs = 64;

class Font {
public:
    Font()
    {
        for (int g = 0; g < kGlyphs; ++g)
            makeGlyph(g);
    }
    // Draws glyph g (its cell, background included), scaled by an integer.
    void draw(QImage& image, int x, int y, int g, uint32_t ink, uint32_t paper, int scale = 1) const
    {
        // Cells store an index, not a colour: 0 paper, 1 the blended edge, 2 ink. One stored glyph
        // therefore serves every pair of colours. The weight of 110 makes the edge a little nearer
        // to paper than to ink.
        const uint32_t shades[3] = {paper, Mix(ink, paper, 110), ink};
        const auto& cell = cells_[static_cast<std::size_t>(g % kGlyphs)];
        for (int cy = 0; cy < kCellH * scale; ++cy) {
            const int py = y + cy;
            if (py < 0 || py >= image.height())
                continue;
            uint32_t* row = Row(image, py);
            // Each glyph pixel becomes a square of scale by scale: at scale 2, columns 4 and 5
            // both read cell column 2. Clipping is done pixel by pixel, so a glyph may hang over
            // an edge of the image.
            for (int cx = 0; cx < kCellW * scale; ++cx) {
                const int px = x + cx;
                if (px >= 0 && px < image.width())
                    row[px] = shades[cell[static_cast<std::size_t>((cy / scale) * kCellW + cx / scale)]];
            }
        }
    }

private:
    // Builds a glyph from two to four random strokes and then softens their sides. The seed comes
    // from the glyph number, so a glyph's shape does not depend on the order in which glyphs are
    // made.
    void makeGlyph(int g)
    {
        auto& cell = cells_[static_cast<std::size_t>(g)];
        cell.fill(0);
        if (g == 0)
            return; // the space
        Rng rng(1000 + static_cast<uint64_t>(g));
        const int top = rng.chance(0.3) ? 3 : 7;       // ascender or x-height
        const int bottom = rng.chance(0.15) ? 16 : 13; // descender
        // Points outside the cell are dropped, which spares the strokes below their own bounds
        // checks.
        auto ink = [&](int x, int y) {
            if (x >= 0 && x < kCellW && y >= 0 && y < kCellH)
                cell[static_cast<std::size_t>(y * kCellW + x)] = 2;
        };
        const int strokes = rng.between(2, 4);
        for (int s = 0; s < strokes; ++s) {
            switch (rng.below(4)) {
            case 0: { // vertical stem
                const int x = rng.between(1, 6);
                for (int y = top; y <= bottom; ++y)
                    ink(x, y);
                break;
            }
            case 1: { // bar
                const int y = rng.between(top, bottom);
                for (int x = 1; x <= 6; ++x)
                    ink(x, y);
                break;
            }
            case 2: { // diagonal
                const bool down = rng.chance(0.5);
                // Spreads six columns over the stroke's height. With top 7 and bottom 13 there are
                // six steps and x goes from 1 to 7, one column a row; a taller letter stays on
                // some columns for two rows.
                for (int i = 0; i <= bottom - top; ++i)
                    ink(1 + i * 6 / std::max(1, bottom - top), down ? top + i : bottom - i);
                break;
            }
            default: { // bowl
                const int cy = (top + bottom + 1) / 2;
                // Walks an ellipse in 24 steps of 15 degrees. Its x runs from 3.5 - 2.5 = 1 to 3.5
                // + 2.5 = 6, and for top 7 and bottom 13 the centre is 10 and the rows run from 7
                // to 13.
                for (int a = 0; a < 24; ++a) {
                    const double t = a * std::numbers::pi / 12;
                    ink(static_cast<int>(std::lround(3.5 + 2.5 * std::cos(t))),
                        static_cast<int>(std::lround(cy + (bottom - cy) * std::sin(t))));
                }
            }
            }
        }
        // The edges need all strokes in place, so this is a second pass. It looks only for full
        // ink (2) to the left and right, so an edge pixel it has just set to 1 does not spread to
        // the next one.
        for (int y = 0; y < kCellH; ++y) {
            for (int x = 0; x < kCellW; ++x) {
                auto& p = cell[static_cast<std::size_t>(y * kCellW + x)];
                const bool besideInk = (x > 0 && cell[static_cast<std::size_t>(y * kCellW + x - 1)] == 2) ||
                                       (x + 1 < kCellW && cell[static_cast<std::size_t>(y * kCellW + x + 1)] == 2);
                if (p == 0 && besideInk && rng.chance(0.35))
                    p = 1;
            }
        }
    }

    std::array<std::array<uint8_t, kCellW * kCellH>, kGlyphs> cells_{};
};

// Built once, on first use, and shared read-only from then on. C++ guarantees that the
// initialisation of a local static is thread-safe.
const Font& TheFont()
{
    static const Font font;
    return font;
}

// A line of words: glyph numbers, 0 being the space.
std::vector<int> Words(Rng& rng, int columns)
{
    std::vector<int> line;
    while (static_cast<int>(line.size()) < columns) {
        const int length = rng.between(2, 9);
        // A word that would not fit ends the line, so the result is often shorter than columns and
        // may even be empty. The space after a word is not counted: an 8-letter word in 8 columns
        // gives 9 glyphs. Callers leave room for that extra cell.
        if (static_cast<int>(line.size()) + length > columns)
            break;
        for (int i = 0; i < length; ++i)
            line.push_back(rng.between(1, kGlyphs - 1));
        line.push_back(0);
    }
    return line;
}

// Spaces are drawn too, as cells of plain paper, so new text fully covers old text of the same
// length. Coordinates belong to the image given; on a window's pixels that means window-local
// ones.
void DrawText(QImage& image, int x, int y, const std::vector<int>& glyphs, uint32_t ink, uint32_t paper, int scale = 1)
{
    for (std::size_t i = 0; i < glyphs.size(); ++i)
        TheFont().draw(image, x + static_cast<int>(i) * kCellW * scale, y, glyphs[i], ink, paper, scale);
}

// ---- the desktop -----------------------------------------------------------

constexpr int kTaskbarH = 40;
constexpr int kTitleH = 30;
constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr uint32_t kInk = 0xFF1E1E1E;

// The pixels are kept even while other windows cover them or the window is hidden, so it can be
// moved or uncovered without redrawing its content. frame and pixels must have the same size,
// because compose copies between them without scaling.
struct Window {
    QRect frame;   // on the screen
    QImage pixels; // the whole window, chrome included
    bool visible = true;
    std::vector<int> title;
};

// The values index windows_, so kWindowCount has to stay last.
enum WindowId { kEditor, kBrowser, kChat, kSheet, kWindowCount };

// Changes are drawn into a window's own pixels or into the wallpaper, and then the affected
// rectangle is composed onto screen_. A drawing that is not followed by compose or damage stays
// invisible until something else repaints that area.
class Desktop {
public:
    Desktop();

    // Returns the live picture, which the next step draws into. A caller that needs it for longer
    // takes a QImage copy, which is cheap until one side is written to.
    const QImage& screen() const { return screen_; }
    QPoint cursor() const { return cursor_; }
    bool beam() const { return beam_; }
    // Moves the scene on to frame f (0 draws the first picture).
    void step(int f);

private:
    void compose(QRect r);
    // Takes a rectangle in the window's coordinates and moves it to the screen's. Going through
    // compose means that windows in front of this one stay in front.
    void damage(WindowId w, QRect local) { compose(local.translated(windows_[w].frame.topLeft())); }
    void drawChrome(WindowId w);
    void activate(WindowId w);
    void drawTaskbar(int minute);
    QRect editorText() const;
    QPoint caretOnScreen() const;
    void editorCaret(bool shown);
    void type(Rng& rng);
    void browserScroll(int by);
    void sheetSelect(int row, int column);
    void moveCursorTowards(QPoint target, int framesLeft);

    // The task bar is painted into this image as well, so windows cover it like the rest of the
    // background.
    QImage wallpaper_;
    QImage screen_;
    QImage page_; // the browser's long page
    std::array<Window, kWindowCount> windows_;
    // Holds each window once, hidden ones included; compose skips those that are not visible.
    std::vector<WindowId> order_{kBrowser, kEditor, kChat, kSheet}; // back to front
    WindowId active_ = kEditor;
    // Unlike the generator made afresh in each step, this one runs on from frame to frame, as do
    // the caret and the scroll position. A picture thus depends on all the steps before it, and
    // frames have to be stepped in order from 0.
    Rng typing_{7};
    int caretLine_ = 0, caretColumn_ = 0;
    int scroll_ = 0;
    int sheetRow_ = 2, sheetColumn_ = 1;
    QPoint cursor_{960, 540};
    bool beam_ = false;
    // The ends of the current chat window drag, fixed on its first frame and read by the rest of
    // it.
    QPoint chatFrom_, chatTo_;
    int scrollLeft_ = 0;
};

constexpr int kEditorColumns = 96;
constexpr int kEditorLines = 33;
constexpr int kSheetRowH = 22;
constexpr int kSheetColW = 120;

// Builds every window's pixels first and the screen last. While screen_ is still a null image its
// rectangle is empty, so the compose calls made by drawTaskbar and browserScroll return at once.
Desktop::Desktop() : wallpaper_(kWidth, kHeight, QImage::Format_RGB32)
{
    // Wallpaper: a vertical gradient with a few flat hills, icons on the left
    // and the task bar.
    for (int y = 0; y < kHeight; ++y) {
        uint32_t* row = Row(wallpaper_, y);
        const uint32_t sky = Rgb(30 + y * 60 / kHeight, 80 + y * 70 / kHeight, 150 + y * 60 / kHeight);
        for (int x = 0; x < kWidth; ++x) {
            const double hill = 700 + 120 * std::sin(x / 260.0) + 60 * std::sin(x / 97.0 + 1);
            const double hill2 = 820 + 90 * std::sin(x / 180.0 + 2);
            // The nearer hill is tested first, so it hides the farther one where both cover the
            // pixel.
            row[x] = y > hill2 ? Rgb(40, 110 + (y - 820) / 6, 50) : y > hill ? Rgb(70, 140, 80) : sky;
        }
    }
    Rng icons(3);
    for (int i = 0; i < 7; ++i) {
        const QRect icon(28, 30 + i * 110, 56, 56);
        Fill(wallpaper_, icon, Rgb(icons.between(80, 240), icons.between(80, 240), icons.between(80, 240)));
        Frame(wallpaper_, icon, 0xFF303030);
        DrawText(wallpaper_, 20, icon.bottom() + 6, Words(icons, 8), kWhite, Rgb(30, 80 + i * 6, 150));
    }
    drawTaskbar(0);

    // The long page the browser scrolls through: paragraphs, headings and photos.
    page_ = QImage(840, 9000, QImage::Format_RGB32);
    page_.fill(kWhite);
    Rng page(11);
    // Stops 300 rows before the end, because photo rows are written without clipping. A photo is
    // at most 280 high and reaches at most column 24 + 199 + 560 = 783, which stays inside the 840
    // by 9000 page.
    for (int y = 20; y < page_.height() - 300;) {
        const int kind = page.below(6);
        if (kind == 0) {
            DrawText(page_, 24, y, Words(page, 36), Rgb(20, 40, 120), kWhite, 2);
            y += 2 * kCellH + 14;
        } else if (kind == 1) {
            const QRect photo(24 + page.below(200), y, page.between(300, 560), page.between(160, 280));
            const int r0 = page.between(40, 200), g0 = page.between(40, 200), b0 = page.between(40, 200);
            for (int py = photo.top(); py <= photo.bottom(); ++py) {
                uint32_t* row = Row(page_, py);
                for (int px = photo.left(); px <= photo.right(); ++px) {
                    // A smooth wave plus noise on each pixel gives the photos many colours, unlike
                    // the flat areas elsewhere on the desktop.
                    const int shade = static_cast<int>(40 * std::sin(px / 23.0 + py / 31.0)) + page.below(24);
                    row[px] = Rgb(r0 + shade, g0 + shade / 2, b0 - shade / 2);
                }
            }
            y += photo.height() + 16;
        } else {
            const int lines = page.between(3, 9);
            for (int l = 0; l < lines; ++l) {
                // Full lines are 86 columns, or 774 pixels from x = 24, and so stay on the page.
                // The last line of a paragraph is usually shorter.
                DrawText(page_, 24, y, Words(page, l + 1 == lines ? page.between(20, 80) : 86), kInk, kWhite);
                y += kCellH + 4;
            }
            y += 14;
        }
    }

    auto makeWindow = [&](WindowId id, QRect frame, uint64_t titleSeed) {
        Window& w = windows_[id];
        w.frame = frame;
        w.pixels = QImage(frame.size(), QImage::Format_RGB32);
        w.pixels.fill(Rgb(240, 240, 240));
        Rng t(titleSeed);
        w.title = Words(t, 24);
    };
    makeWindow(kEditor, QRect(110, 70, 900, 700), 21);
    makeWindow(kBrowser, QRect(960, 40, 880, 900), 22);
    makeWindow(kChat, QRect(700, 560, 420, 320), 23);
    makeWindow(kSheet, QRect(0, 0, kWidth, kHeight - kTaskbarH), 24);
    windows_[kSheet].visible = false;

    // Editor: a menu line and some text already typed.
    Window& editor = windows_[kEditor];
    Fill(editor.pixels, QRect(1, kTitleH, 898, 24), Rgb(245, 245, 245));
    Rng menu(31);
    DrawText(editor.pixels, 10, kTitleH + 3, Words(menu, 40), kInk, Rgb(245, 245, 245));
    Fill(editor.pixels, editorText().adjusted(-4, -4, 4, 4), kWhite);
    Rng prefill(32);
    // The member itself is the loop counter, so it ends at 14 and typing starts on the first empty
    // line below this text.
    for (caretLine_ = 0; caretLine_ < 14; ++caretLine_) {
        const std::vector<int> line = Words(prefill, prefill.between(30, kEditorColumns - 4));
        DrawText(editor.pixels, editorText().left(), editorText().top() + caretLine_ * kCellH, line, kInk, kWhite);
    }
    caretColumn_ = 0;

    // Browser: address bar and the page.
    Window& browser = windows_[kBrowser];
    Fill(browser.pixels, QRect(10, kTitleH + 6, 860, 26), kWhite);
    Frame(browser.pixels, QRect(10, kTitleH + 6, 860, 26), 0xFF909090);
    Rng address(41);
    DrawText(browser.pixels, 16, kTitleH + 10, Words(address, 60), Rgb(60, 60, 60), kWhite);
    browserScroll(0);

    // Chat: a conversation.
    Window& chat = windows_[kChat];
    Fill(chat.pixels, QRect(8, kTitleH + 8, 404, 274), kWhite);
    Rng talk(51);
    for (int l = 0; l < 12; ++l)
        DrawText(chat.pixels, 14 + (l % 3 == 0 ? 60 : 0), kTitleH + 14 + l * 22, Words(talk, 38),
                 l % 3 == 0 ? Rgb(0, 90, 40) : kInk, kWhite);

    // Spreadsheet: a grid of numbers.
    Window& sheet = windows_[kSheet];
    sheet.pixels.fill(kWhite);
    // Each call repaints the previously selected cell as plain and the new one as selected, so
    // this walk leaves the whole grid drawn with only its last cell highlighted. The sheet is
    // hidden by now, so nothing is composed.
    for (int r = 0; r * kSheetRowH < sheet.pixels.height() - 80; ++r)
        for (int c = 0; c * kSheetColW < kWidth; ++c)
            sheetSelect(r, c);
    sheetSelect(sheetRow_, sheetColumn_);

    // Title bars and borders come after the contents, because the sheet's fill covers its whole
    // image.
    for (WindowId w : {kEditor, kBrowser, kChat, kSheet})
        drawChrome(w);
    screen_ = QImage(kWidth, kHeight, QImage::Format_RGB32);
    compose(screen_.rect());
}

// In the window's coordinates. The area is 96 * 9 = 864 by 33 * 18 = 594 pixels from (12, 64),
// which fits the 900 by 700 window. Typing, caret, scrolling and the cursor shape all rely on this
// one rectangle.
QRect Desktop::editorText() const
{
    return QRect(12, kTitleH + 34, kEditorColumns * kCellW, kEditorLines * kCellH);
}

QPoint Desktop::caretOnScreen() const
{
    return windows_[kEditor].frame.topLeft() + editorText().topLeft() +
           QPoint(caretColumn_ * kCellW, caretLine_ * kCellH);
}

// Touches only the window's pixels, so the caller has to compose. The colour depends on active_,
// which must be up to date before the call.
void Desktop::drawChrome(WindowId id)
{
    Window& w = windows_[id];
    const bool active = id == active_;
    const QRect bar(0, 0, w.frame.width(), kTitleH);
    const uint32_t colour = active ? Rgb(0, 84, 166) : Rgb(150, 160, 175);
    Fill(w.pixels, bar, colour);
    DrawText(w.pixels, 10, 6, w.title, kWhite, colour);
    // Buttons are placed from the right: in a 900-pixel window they start at 866, 832 and 798, the
    // first of them red.
    for (int b = 0; b < 3; ++b)
        Fill(w.pixels, QRect(w.frame.width() - 34 - b * 34, 6, 24, 18), b == 0 ? Rgb(200, 60, 50) : Rgb(220, 220, 220));
    Frame(w.pixels, w.pixels.rect(), 0xFF505050);
}

// Brings a window to the front and gives it the active title colour. Calling it for the window
// already active costs nothing, which lets step call it on every frame.
void Desktop::activate(WindowId id)
{
    if (id == active_)
        return;
    const WindowId before = active_;
    // active_ has to change before the title bars are drawn, since drawChrome reads it. The window
    // left behind changes only in its title strip, but the raised one may have been covered
    // anywhere, so its whole frame is composed.
    active_ = id;
    drawChrome(before);
    drawChrome(id);
    damage(before, QRect(0, 0, windows_[before].frame.width(), kTitleH));
    std::erase(order_, id);
    order_.push_back(id);
    compose(windows_[id].frame);
}

// Rebuilds a rectangle of the screen from the back: wallpaper, then each visible window's share in
// order. The cursor is not drawn into the picture; it is handed to the recorder separately.
void Desktop::compose(QRect r)
{
    r &= screen_.rect();
    if (r.isEmpty())
        return;
    Blit(screen_, r.topLeft(), wallpaper_, r);
    for (WindowId id : order_) {
        const Window& w = windows_[id];
        const QRect part = r & w.frame;
        // Moves the part from screen to window coordinates: for a window at (110, 70), the screen
        // point (150, 100) is its pixel (40, 30).
        if (w.visible && !part.isEmpty())
            Blit(screen_, part.topLeft(), w.pixels, part.translated(-w.frame.topLeft()));
    }
}

// Redraws the whole bar into the wallpaper, with button labels seeded by their position so that
// they do not change from minute to minute. Only the clock differs.
void Desktop::drawTaskbar(int minute)
{
    const QRect bar(0, kHeight - kTaskbarH, kWidth, kTaskbarH);
    Fill(wallpaper_, bar, Rgb(32, 36, 44));
    Fill(wallpaper_, QRect(6, bar.top() + 6, 90, 28), Rgb(60, 120, 210));
    for (int b = 0; b < 4; ++b) {
        Fill(wallpaper_, QRect(110 + b * 210, bar.top() + 5, 200, 30), Rgb(58, 64, 76));
        Rng label(60 + static_cast<uint64_t>(b));
        DrawText(wallpaper_, 118 + b * 210, bar.top() + 11, Words(label, 20), kWhite, Rgb(58, 64, 76));
    }
    // The clock: hours and minutes as digit glyphs.
    const int hm = 10 * 60 + 30 + minute;
    // Digit d is glyph d + 1, and the 0 in the middle is a blank in place of a colon. For minute
    // 0, hm is 630 and the digits 1, 0, 3, 0 become glyphs 2, 1, 0, 4, 1.
    const std::vector<int> clock{1 + hm / 600 % 10, 1 + hm / 60 % 10, 0, 1 + hm % 60 / 10, 1 + hm % 10};
    DrawText(wallpaper_, kWidth - 80, bar.top() + 11, clock, kWhite, Rgb(32, 36, 44));
    compose(bar);
}

// Hiding the caret simply paints paper. That loses no text, because the caret stands behind the
// last glyph of its line, where the cell is blank.
void Desktop::editorCaret(bool shown)
{
    const QRect cell(editorText().left() + caretColumn_ * kCellW, editorText().top() + caretLine_ * kCellH, 2, kCellH);
    Fill(windows_[kEditor].pixels, cell, shown ? kInk : kWhite);
    damage(kEditor, cell);
}

// One frame at the keyboard: about 4 % backspaces, 71 % keys and 25 % no key at all. The caret is
// removed first and drawn again last, because its position may change in between.
void Desktop::type(Rng& rng)
{
    Window& editor = windows_[kEditor];
    const QRect text = editorText();
    editorCaret(false);
    const double r = rng.unit();
    if (r < 0.04 && caretColumn_ > 0) {
        --caretColumn_; // backspace
        const QRect cell(text.left() + caretColumn_ * kCellW, text.top() + caretLine_ * kCellH, kCellW, kCellH);
        Fill(editor.pixels, cell, kWhite);
        damage(kEditor, cell);
    } else if (r < 0.75) {
        const bool wordEnd = rng.chance(0.17);
        // Lines break only at the end of a word, either once the caret is past column 86 or,
        // rarely, earlier, which gives short lines.
        if (wordEnd && (caretColumn_ > kEditorColumns - 10 || rng.chance(0.04))) {
            caretColumn_ = 0;
            if (++caretLine_ == kEditorLines) {
                // The text scrolls up by a line.
                --caretLine_;
                // Copying from the top down is essential: each source row lies 18 rows below its
                // target and is read before the loop overwrites it. The last line is then cleared
                // for the new text.
                for (int y = text.top(); y < text.bottom() + 1 - kCellH; ++y)
                    std::memcpy(Row(editor.pixels, y) + text.left(),
                                editor.pixels.constScanLine(y + kCellH) + text.left() * 4,
                                static_cast<std::size_t>(text.width()) * 4);
                Fill(editor.pixels, QRect(text.left(), text.bottom() + 1 - kCellH, text.width(), kCellH), kWhite);
                damage(kEditor, text);
            }
        } else {
            const int glyph = wordEnd ? 0 : rng.between(1, kGlyphs - 1);
            const QPoint at(text.left() + caretColumn_ * kCellW, text.top() + caretLine_ * kCellH);
            TheFont().draw(editor.pixels, at.x(), at.y(), glyph, kInk, kWhite);
            damage(kEditor, QRect(at, QSize(kCellW, kCellH)));
            ++caretColumn_;
        }
    }
    editorCaret(true);
}

void Desktop::browserScroll(int by)
{
    Window& browser = windows_[kBrowser];
    const QRect view(10, kTitleH + 40, 840, browser.frame.height() - kTitleH - 50);
    // Keeps the view on the page, so scrolling beyond either end has no effect. With the 900-pixel
    // window the view is 820 high and scroll_ goes up to 9000 - 820 = 8180. A step of 0 just draws
    // the view.
    scroll_ = std::clamp(scroll_ + by, 0, page_.height() - view.height());
    Blit(browser.pixels, view.topLeft(), page_, QRect(0, scroll_, view.width(), view.height()));
    // The scroll bar.
    const QRect track(view.right() + 4, view.top(), 14, view.height());
    Fill(browser.pixels, track, Rgb(230, 230, 230));
    // The thumb's share of the track equals the view's share of the page: 820 * 820 / 9000 = 74
    // pixels. Its position scales the same way, so at the largest scroll_ it rests exactly on the
    // end of the track.
    const int thumbH = view.height() * view.height() / page_.height();
    const int thumbY = track.top() + (track.height() - thumbH) * scroll_ / (page_.height() - view.height());
    Fill(browser.pixels, QRect(track.left() + 2, thumbY, 10, thumbH), Rgb(150, 150, 150));
    damage(kBrowser, view | track);
}

void Desktop::sheetSelect(int row, int column)
{
    Window& sheet = windows_[kSheet];
    auto drawCell = [&](int r, int c, bool selected) {
        const QRect cell(c * kSheetColW, kTitleH + 40 + r * kSheetRowH, kSheetColW, kSheetRowH);
        const uint32_t paper = selected ? Rgb(200, 222, 255) : (c == 0 || r == 0 ? Rgb(235, 235, 235) : kWhite);
        Fill(sheet.pixels, cell, paper);
        // The border is one pixel wider and higher than the cell, so neighbouring cells share a
        // grid line. The damaged rectangle is enlarged likewise.
        Frame(sheet.pixels, cell.adjusted(0, 0, 1, 1), selected ? Rgb(30, 100, 220) : Rgb(210, 210, 210));
        // Seeding by row and column gives a cell the same number whenever it is repainted, so
        // moving the selection changes only colours.
        Rng digits(static_cast<uint64_t>(r) * 131 + static_cast<uint64_t>(c));
        std::vector<int> number(static_cast<std::size_t>(digits.between(2, 9)));
        for (int& d : number)
            d = 1 + digits.below(10);
        DrawText(sheet.pixels, cell.right() - 6 - static_cast<int>(number.size()) * kCellW, cell.top() + 2, number,
                 kInk, paper);
        if (sheet.visible)
            damage(kSheet, cell.adjusted(0, 0, 1, 1));
    };
    // The old cell goes first: if the same cell is chosen again, or the two share a border, the
    // highlight is what remains.
    drawCell(sheetRow_, sheetColumn_, false);
    sheetRow_ = row;
    sheetColumn_ = column;
    drawCell(row, column, true);
}

// When framesLeft counts down to 1, the cursor lands exactly on the target: 100 pixels in three
// frames go 33, 33, 34. With a constant 3 or 4 it covers that fraction of the way each frame,
// slows down, and stops a few pixels short once the division gives 0.
void Desktop::moveCursorTowards(QPoint target, int framesLeft)
{
    const QPoint d = target - cursor_;
    cursor_ += framesLeft <= 1 ? d : QPoint(d.x() / framesLeft, d.y() / framesLeft);
}

// One minute of work, repeated with new details: typing, reading (scrolling),
// moving the chat window, typing again, a look at the full-screen sheet.
void Desktop::step(int f)
{
    // The constructor has already composed the first picture, so frame 0 changes nothing.
    if (f == 0)
        return;
    const int minute = f / 600;
    const int t = f % 600;
    // Since t stays below 600, minute * 1000 + t is a different seed for each frame.
    Rng scene(static_cast<uint64_t>(minute) * 1000 + static_cast<uint64_t>(t));
    const QPoint browserSpot = windows_[kBrowser].frame.topLeft() + QPoint(400, 500);
    if (t == 0)
        drawTaskbar(minute);

    if (t < 200 || (t >= 380 && t < 520)) {
        activate(kEditor);
        // In each 50 frames, 40 are typing and 10 a pause. The caret is shown at 40 and hidden at
        // 45; the next typed frame draws it again.
        if (t % 50 >= 40) {
            if (t % 5 == 0)
                editorCaret(t % 10 == 0); // a pause: the caret blinks
        } else {
            type(typing_);
        }
        moveCursorTowards(caretOnScreen() + QPoint(30, 40), 4);
    } else if (t < 210) {
        moveCursorTowards(browserSpot, 210 - t);
    } else if (t < 330) {
        activate(kBrowser);
        if (t == 210)
            scrollLeft_ = 0;
        // Flicks of the wheel: a few frames of scrolling, then reading.
        if (scrollLeft_ == 0 && scene.chance(0.12))
            scrollLeft_ = scene.between(3, 10);
        if (scrollLeft_ > 0) {
            --scrollLeft_;
            // 44 pixels are two lines of page text. In odd minutes the last 30 frames scroll back
            // up, so the recording has scrolling in both directions.
            browserScroll(minute % 2 == 0 || t < 300 ? 44 : -44);
        }
        moveCursorTowards(browserSpot + QPoint(0, (t % 20) - 10), 3);
    } else if (t < 340) {
        moveCursorTowards(windows_[kChat].frame.topLeft() + QPoint(150, 15), 340 - t);
    } else if (t < 370) {
        activate(kChat);
        if (t == 340) {
            Rng where(static_cast<uint64_t>(minute) + 77);
            chatFrom_ = windows_[kChat].frame.topLeft();
            // The ranges allow for the 420 by 320 window, so it ends wholly on the screen and
            // above the task bar.
            chatTo_ = QPoint(where.between(0, kWidth - 420), where.between(0, kHeight - kTaskbarH - 320));
        }
        // s rises from 1/30 at t = 340 to exactly 1 at t = 369, and the smoothstep curve starts
        // and ends the drag gently. As e is then 1, the window arrives precisely at chatTo_.
        const double s = (t - 339) / 30.0;
        const double e = s * s * (3 - 2 * s);
        const QRect before = windows_[kChat].frame;
        windows_[kChat].frame.moveTopLeft(QPoint(chatFrom_.x() + static_cast<int>((chatTo_.x() - chatFrom_.x()) * e),
                                                 chatFrom_.y() + static_cast<int>((chatTo_.y() - chatFrom_.y()) * e)));
        // The old place is composed after the move, which restores what the window had covered;
        // then the window is drawn at its new place.
        compose(before);
        compose(windows_[kChat].frame);
        cursor_ = windows_[kChat].frame.topLeft() + QPoint(150, 15);
    } else if (t < 380) {
        moveCursorTowards(caretOnScreen() + QPoint(30, 40), 380 - t);
    } else if (t < 530) {
        moveCursorTowards(QPoint(110 + 3 * 210 + 100, kHeight - 20), 530 - t);
    } else if (t < 580) {
        if (t == 530) {
            // Must come before the composing, which skips hidden windows.
            windows_[kSheet].visible = true;
            activate(kSheet);
            compose(windows_[kSheet].frame);
        }
        if (t % 5 == 0)
            sheetSelect(scene.between(1, 40), scene.between(1, 14));
        moveCursorTowards(QPoint(sheetColumn_ * kSheetColW + 60, kTitleH + 40 + sheetRow_ * kSheetRowH + 10), 3);
    } else {
        if (t == 580) {
            // Hidden before anything is composed. The sheet's whole frame then has to be
            // repainted, because activate alone would refresh just its title strip and the
            // editor's frame.
            windows_[kSheet].visible = false;
            activate(kEditor);
            compose(windows_[kSheet].frame);
        }
        moveCursorTowards(caretOnScreen() + QPoint(30, 40), 600 - t);
    }
    // Decided after all movement, so the shape matches this frame's cursor position. The beam
    // needs the editor to be the active window as well as the cursor to be over its text.
    const QRect text = editorText().translated(windows_[kEditor].frame.topLeft());
    beam_ = text.contains(cursor_) && !windows_[kSheet].visible && active_ == kEditor;
}

// ---- sound -----------------------------------------------------------------

void PutWavHeader(std::vector<uint8_t>& wav, int32_t samples)
{
    uint8_t* h = wav.data();
    std::memcpy(h, "RIFF", 4);
    // A RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 bytes of header plus two bytes per
    // sample.
    storeInt32(h + 4, 36 + samples * 2);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    storeInt32(h + 16, 16);
    h[20] = 1; // PCM
    h[22] = 1; // mono
    storeInt32(h + 24, kSampleRate);
    storeInt32(h + 28, kSampleRate * 2);
    h[32] = 2;  // block align
    h[34] = 16; // bits
    std::memcpy(h + 36, "data", 4);
    storeInt32(h + 40, samples * 2);
}

// ---- writing ---------------------------------------------------------------

// Pictures handed to the encoder thread; a few in flight at most.
class FrameQueue {
public:
    // Blocks while four pictures wait, which bounds memory when encoding falls behind. The stored
    // QImage shares its data with the caller's until the caller draws again, and that write makes
    // the separate copy.
    void push(const QImage& picture)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return items_.size() < 4; });
        items_.push_back(picture);
        changed_.notify_all();
    }
    // Waits for a picture and returns nothing only when the queue is both closed and empty, so
    // pictures pushed before close are still delivered.
    std::optional<QImage> pop()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !items_.empty() || closed_; });
        if (items_.empty())
            return std::nullopt;
        QImage picture = std::move(items_.front());
        items_.pop_front();
        // Producer and consumer wait on the same condition variable, so each change wakes all
        // waiters and each checks its own condition.
        changed_.notify_all();
        return picture;
    }
    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<QImage> items_;
    bool closed_ = false;
};

SectionSpec SpecFor(int32_t pictureMode, std::vector<uint8_t> wav)
{
    SectionSpec sectionSpec;
    sectionSpec.name = "bench";
    sectionSpec.settings.pictureMode = pictureMode;
    sectionSpec.settings.soundMode = 0; // the Huffman code
    sectionSpec.settings.showOpenProgress = 0;
    sectionSpec.settings.controlWindowEnabled = 1;
    sectionSpec.header.width = kWidth;
    sectionSpec.header.height = kHeight;
    sectionSpec.header.frameInterval = kInterval;
    sectionSpec.header.hasCursor = 1;
    sectionSpec.wav = std::move(wav);
    return sectionSpec;
}

// The recorder is built on the writer. Being declared second, it is destroyed first, also on an
// early return.
struct Output {
    std::unique_ptr<RecordingWriter> writer;
    std::unique_ptr<PictureRecorder> recorder;
};

// The layout is an 8-byte mark and then, for each packet, its size, its key flag and its data.
// ReadZmbv reads the same layout, so the two have to change together.
bool WriteZmbv(const std::string& path, const std::vector<ZmbvPacket>& packets)
{
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), "ZMBVPKTS", 8);
    for (const ZmbvPacket& p : packets) {
        uint8_t head[8];
        storeInt32(head, static_cast<int32_t>(p.data.size()));
        storeInt32(head + 4, p.key ? 1 : 0);
        bytes.insert(bytes.end(), head, head + 8);
        bytes.insert(bytes.end(), p.data.begin(), p.data.end());
    }
    return WriteFile(path, bytes);
}

std::string Stamp(const ContentFiles& files)
{
    return files.dir + "/content.stamp";
}

} // namespace

// Only puts names together; nothing on the disk is read or created here.
ContentFiles ContentIn(const std::string& dir)
{
    ContentFiles f;
    f.dir = dir;
    for (int m = 0; m < 3; ++m)
        f.recording[m] = dir + "/desktop-mode" + std::to_string(m) + ".rec";
    f.tiny = dir + "/tiny-mode2.rec";
    f.zmbv = dir + "/desktop.zmbv";
    f.wav = dir + "/desktop.wav";
    return f;
}

std::vector<uint8_t> SynthesizeWav(int32_t samples)
{
    // Room noise all along; a narrator speaking in phrases (a voiced tone with
    // formants, syllables at about 4 Hz); key clicks while typing.
    std::vector<uint8_t> wav(44 + static_cast<std::size_t>(samples) * 2);
    PutWavHeader(wav, samples);
    // Two generators, because the noise is drawn for every sample and the phrases only at their
    // boundaries. Changing how noise is used does not shift the narrator's timing.
    Rng noise(5);
    Rng phrases(6);
    constexpr double kTau = 2 * std::numbers::pi;
    double phase = 0;
    int phraseLeft = 0, pauseLeft = kSampleRate;
    double pitch = 140;
    double click = 0;
    for (int32_t i = 0; i < samples; ++i) {
        // Three uniform draws added up give a bell-like spread, centred on zero and within 1.5 *
        // 90 = 135 either way.
        double v = (noise.unit() + noise.unit() + noise.unit() - 1.5) * 90;
        if (pauseLeft > 0) {
            --pauseLeft;
            if (pauseLeft == 0) {
                phraseLeft = phrases.between(2 * kSampleRate, 7 * kSampleRate);
                pitch = phrases.between(110, 190);
            }
        } else if (phraseLeft > 0) {
            --phraseLeft;
            if (phraseLeft == 0)
                pauseLeft = phrases.between(kSampleRate / 2, 3 * kSampleRate);
            const double t = static_cast<double>(i) / kSampleRate;
            const double syllable = std::max(0.0, std::sin(kTau * 4.1 * t + std::sin(kTau * 0.7 * t)));
            // The phase is accumulated instead of being computed from t, so a changing pitch bends
            // the wave without a jump, which would be heard as a click.
            phase += kTau * pitch * (1 + 0.05 * std::sin(kTau * 1.3 * t)) / kSampleRate;
            const double voice = std::sin(phase) + 0.6 * std::sin(2 * phase) + 0.35 * std::sin(3 * phase) +
                                 0.2 * std::sin(5 * phase) + 0.1 * std::sin(7 * phase);
            v += 3500 * syllable * voice;
        }
        // Typing happens in the first part of every minute and in its second half.
        const int frame = static_cast<int>(static_cast<int64_t>(i) * 1000 / kInterval / kSampleRate);
        const int t = frame % 600;
        // Repeats the typing times of Desktop::step; if those change, this has to follow or the
        // clicks drift away from the picture.
        const bool typing = (t < 200 || (t >= 380 && t < 520)) && t % 50 < 40;
        // At most one click per frame, tested on the frame's first sample, and on about 70 % of
        // typing frames. The burst then fades by 1.5 % a sample, from 5000 to below 1 in some 560
        // samples.
        if (typing && i % (kSampleRate * kInterval / 1000) == 0 && noise.chance(0.7))
            click = 5000;
        if (click > 1) {
            v += click * (noise.unit() - 0.5) * 2;
            click *= 0.985;
        }
        // Clamped before narrowing, so a loud moment flattens instead of wrapping round to the
        // opposite sign. The bytes go out low first, as WAV requires.
        const auto s = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
        wav[44 + 2 * static_cast<std::size_t>(i)] = static_cast<uint8_t>(s);
        wav[45 + 2 * static_cast<std::size_t>(i)] = static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8);
    }
    return wav;
}

// Replaces bytes with the whole file, opening in binary so that the size found by seeking matches
// what is read. An empty file counts as success with no bytes.
bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    bytes.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    return static_cast<bool>(
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())));
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // If the file could not be opened, the stream is already in a failed state, the write does
    // nothing and the result is false.
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool ReadZmbv(const std::string& path, std::vector<ZmbvPacket>& packets)
{
    std::vector<uint8_t> bytes;
    if (!ReadFile(path, bytes) || bytes.size() < 8 || std::memcmp(bytes.data(), "ZMBVPKTS", 8) != 0)
        return false;
    packets.clear();
    std::size_t at = 8;
    while (at + 8 <= bytes.size()) {
        const int32_t size = loadInt32(bytes.data() + at);
        // The loop condition guarantees that at + 8 is within the data, so the subtraction cannot
        // wrap. Comparing with what is left, rather than adding size to at, also rules out
        // overflow for a damaged size.
        if (size < 0 || static_cast<std::size_t>(size) > bytes.size() - at - 8)
            return false;
        ZmbvPacket p;
        p.key = loadInt32(bytes.data() + at + 4) != 0;
        p.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + 8) + size);
        packets.push_back(std::move(p));
        at += 8 + static_cast<std::size_t>(size);
    }
    // Leftover bytes too few for a packet head make the file invalid. On failure packets may
    // already hold what was read before, so callers should go by the result.
    return at == bytes.size();
}

// Writes the recordings, the ZMBV packets and the sound unless the stamp matches the current
// version. error must point to a string, while seconds may be null and receives 0 when the cache
// is used.
bool EnsureContent(const ContentFiles& files, QString* error, double* seconds)
{
    std::vector<uint8_t> stamp;
    if (ReadFile(Stamp(files), stamp) && std::string(stamp.begin(), stamp.end()) == kContentVersion) {
        if (seconds)
            *seconds = 0;
        return true;
    }
    const auto started = std::chrono::steady_clock::now();
    QDir().mkpath(QString::fromStdString(files.dir));
    // The stamp goes first and comes back last. If the run fails or is interrupted in between, no
    // stamp vouches for half-written files and the next run starts again.
    std::remove(Stamp(files).c_str());

    const int32_t samples = static_cast<int32_t>(int64_t{kFrames} * kInterval * kSampleRate / 1000);
    std::fprintf(stderr, "bench: writing the content into %s (once)\n", files.dir.c_str());
    const std::vector<uint8_t> wav = SynthesizeWav(samples);
    if (!WriteFile(files.wav, wav)) {
        *error = QStringLiteral("cannot write %1").arg(QString::fromStdString(files.wav));
        return false;
    }
    const int32_t tinySamples = kTinyFrames * kInterval * kSampleRate / 1000;
    // The short recording uses the beginning of the same sound. The copied header still states the
    // full length, so it is written anew.
    std::vector<uint8_t> tinyWav(wav.begin(), wav.begin() + 44 + 2 * tinySamples);
    PutWavHeader(tinyWav, tinySamples);

    // Every output gets the same frames from one pass over the scene.
    std::array<Output, 4> out; // modes 0, 1, 2 and the tiny one
    for (int i = 0; i < 4; ++i) {
        // Slot 3 is the short recording and uses mode 2, like slot 2. Only these two carry sound;
        // modes 0 and 1 get an empty vector.
        const int32_t mode = i == 3 ? 2 : i;
        out[i].writer =
            std::make_unique<RecordingWriter>(i == 3 ? files.tiny : files.recording[i], std::vector<uint8_t>{});
        out[i].writer->beginSection(SpecFor(mode, i == 3 ? tinyWav : i == 2 ? wav : std::vector<uint8_t>{}));
        out[i].recorder = std::make_unique<PictureRecorder>(*out[i].writer, mode, kIndexSpacing);
    }
    // The peer's encoder is the slowest part: it runs beside the scene.
    ZmbvEncoder zmbv(kWidth, kHeight, kIndexSpacing);
    // Checked before the thread starts: returning while a std::thread is still joinable would
    // terminate the program.
    if (!zmbv.ok()) {
        *error = zmbv.error();
        return false;
    }
    // Belongs to the encoder thread until join; this function reads it only after that.
    std::vector<ZmbvPacket> packets;
    FrameQueue queue;
    std::thread encoder([&] {
        while (std::optional<QImage> picture = queue.pop())
            zmbv.encode(*picture, packets);
        // Runs once pop reports the end, on the same thread as the encoding, so the encoder is
        // used by one thread at a time.
        zmbv.finish(packets);
    });
    const std::vector<uint8_t> arrow = MakeArrowCursorIcon();
    const std::vector<uint8_t> beamIcon = MakeBeamCursorIcon();
    Desktop desktop;
    bool beam = false;
    for (int f = 0; f < kFrames; ++f) {
        desktop.step(f);
        // A cursor picture is passed only on the first frame and when the shape changes; the other
        // frames pass an empty vector.
        const bool newShape = f == 0 || desktop.beam() != beam;
        beam = desktop.beam();
        const std::vector<uint8_t> icon = newShape ? (beam ? beamIcon : arrow) : std::vector<uint8_t>{};
        queue.push(desktop.screen());
        for (int i = 0; i < 4; ++i)
            if (i < 3 || f < kTinyFrames)
                out[i].recorder->addFrame(ReadOnlyPictureView(desktop.screen()),
                                          Point{desktop.cursor().x(), desktop.cursor().y()}, icon);
        if (f % 600 == 599)
            std::fprintf(stderr, "bench:   %d of %d frames (%.0f s)\n", f + 1, kFrames,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    // Without close the encoder would wait forever for another picture and join would not return.
    queue.close();
    encoder.join();
    for (Output& o : out) {
        // The recorder is destroyed before its section ends, the same order that the inner scope
        // gives in WriteDesktopRecording.
        o.recorder.reset();
        o.writer->endSection();
        if (!o.writer->finish() || !o.writer->ok()) {
            *error = QString::fromStdString(o.writer->error());
            return false;
        }
    }
    // There must be exactly one packet for each frame, so a shorter or longer list is treated as
    // an error even if the encoder reports none.
    if (!zmbv.ok() || packets.size() != static_cast<std::size_t>(kFrames)) {
        *error = QStringLiteral("ZMBV encoding gave %1 packets for %2 frames: %3")
                     .arg(packets.size())
                     .arg(kFrames)
                     .arg(zmbv.error());
        return false;
    }
    if (!WriteZmbv(files.zmbv, packets)) {
        *error = QStringLiteral("cannot write %1").arg(QString::fromStdString(files.zmbv));
        return false;
    }
    const std::string version = kContentVersion;
    // Written only after every file has succeeded. If this write fails, the content is still
    // usable now and is merely produced again next time.
    WriteFile(Stamp(files), std::vector<uint8_t>(version.begin(), version.end()));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (seconds)
        *seconds = took;
    std::fprintf(stderr, "bench: content written in %.0f s\n", took);
    return true;
}

} // namespace bench

namespace bench {

// Writes a single mode 2 recording with sound, without the cache. Scene and sound are generated
// from fixed seeds from the start, so a shorter recording is the beginning of a longer one. Frame
// counts outside 1 to kFrames are clamped, and error must not be null.
bool WriteDesktopRecording(const std::string& path, int32_t frames, QString* error)
{
    frames = std::clamp(frames, 1, kFrames);
    const int32_t samples = static_cast<int32_t>(int64_t{frames} * kInterval * kSampleRate / 1000);
    RecordingWriter writer(path, std::vector<uint8_t>{});
    writer.beginSection(SpecFor(2, SynthesizeWav(samples)));
    {
        // The braces end the recorder's life before endSection is called on the writer it was
        // built on.
        PictureRecorder recorder(writer, 2, kIndexSpacing);
        const std::vector<uint8_t> arrow = MakeArrowCursorIcon();
        const std::vector<uint8_t> beamIcon = MakeBeamCursorIcon();
        Desktop desktop;
        bool beam = false;
        for (int f = 0; f < frames; ++f) {
            desktop.step(f);
            const bool newShape = f == 0 || desktop.beam() != beam;
            beam = desktop.beam();
            recorder.addFrame(ReadOnlyPictureView(desktop.screen()), Point{desktop.cursor().x(), desktop.cursor().y()},
                              newShape ? (beam ? beamIcon : arrow) : std::vector<uint8_t>{});
        }
    }
    writer.endSection();
    if (!writer.finish() || !writer.ok()) {
        *error = QString::fromStdString(writer.error());
        return false;
    }
    return true;
}

} // namespace bench
