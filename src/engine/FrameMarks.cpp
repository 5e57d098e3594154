// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/FrameMarks.h"

#include "container/Gbk.h"
#include "container/Section.h"
#include "container/Text.h"
#include "engine/Seek.h"

std::string FormatPlayTime(int32_t f, int32_t frameInterval)
{
    // 64 bits: a long section at a long interval passes the int32 range.
    const int64_t t = static_cast<int64_t>(f) * frameInterval;
    // The interval is in milliseconds: 1250 frames of 100 ms are 125000, giving "2:5".
    return Format("%1:%2", t / 60000, (t % 60000) / 1000);
}

std::string TimeLabelText(int32_t frame, int32_t frameCount, int32_t frameInterval)
{
    // Frames count from 0, so the one added makes the last frame show the full length: frame 599
    // of 600 at 100 ms reads "1:0/1:0".
    return FormatPlayTime(frame + 1, frameInterval) + "/" + FormatPlayTime(frameCount, frameInterval);
}

std::optional<ClickAtFrame> FindClick(const std::vector<ClickRecord>& clicks, int32_t frame)
{
    for (std::size_t i = 0; i < clicks.size(); ++i) {
        // Records whose line named no frame hold −1 and so match no real frame. The list is
        // searched from the start and need not be sorted.
        if (clicks[i].frame != frame)
            continue;
        // Of two records for one frame, the second is the one shown.
        if (i + 1 < clicks.size() && clicks[i + 1].frame == frame)
            ++i;
        return ClickAtFrame{clicks[i].x, clicks[i].y, clicks[i].kind};
    }
    return std::nullopt;
}

CaptionStyle CaptionStyleOf(const HeaderExtras& extras)
{
    CaptionStyle style;
    style.text = gbkToUnicode(extras.captionText);
    style.x = extras.captionX;
    style.y = extras.captionY;
    style.sizePoints = extras.captionFontSize;
    style.fontName = gbkToUnicode(extras.captionFontName);
    // Still in the recording's 0x00BBGGRR order; RgbFromWindows turns it into a pixel.
    style.color = extras.captionFontColor;
    // Only the value 1 switches a style on; other nonzero values leave it off.
    style.bold = extras.captionBold == 1;
    style.italic = extras.captionItalic == 1;
    style.underline = extras.captionUnderline == 1;
    style.strikeOut = extras.captionStrikeOut == 1;
    return style;
}
