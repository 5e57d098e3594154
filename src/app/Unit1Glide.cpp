// SPDX-License-Identifier: GPL-3.0-or-later
// The cursor glide: one straight-line step of the drawn cursor per WM_MOVECURSOR.
#include "app/Unit1.h"

namespace {

bool IsNoCursor(float x, float y)
{
    return x == static_cast<float>(kNoCursor) && y == static_cast<float>(kNoCursor);
}

} // namespace

void TPlayForm::WMMoveCursor()
{
    if (!playing.load() || closed_ || loadingSection_)
        return;
    const int32_t s = glideStep.fetch_add(1) + 1;
    if (busyTicks.load() != 0 || s >= glideSteps || streamHeader.hasCursor != 1)
        return;
    if (IsNoCursor(cursorFromX, cursorFromY) || IsNoCursor(cursorToX, cursorToY))
        return;
    if (clickAtFrame == 1) {
        // Hold the cursor on the click mark for the first half of the frame.
        if (s > glideSteps / 2) {
            glideSteps -= s;
            glideStep.store(0);
            clickAtFrame = 0;
        }
        return;
    }
    if (scaledDisplay)
        return;
    const auto at = [&](int step) {
        return std::pair{GlideCoordinate(cursorFromX, cursorToX, step, glideSteps),
                         GlideCoordinate(cursorFromY, cursorToY, step, glideSteps)};
    };
    const auto [previousX, previousY] = at(s - 1);
    const auto [x, y] = at(s);
    Picture canvas = PictureView(Image1->canvas);
    RestoreBackground(canvas, cursorBackground, TruncToPixel(previousX), TruncToPixel(previousY));
    cursorBackground = SaveCursorBackground(canvas, x, y, cursorBackground.width(), cursorBackground.height());
    DrawCursor(canvas, TruncToPixel(x), TruncToPixel(y), cursorIcon);
    Image1->update();
}
