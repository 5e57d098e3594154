// SPDX-License-Identifier: GPL-3.0-or-later
// The cursor glide: one straight-line step of the drawn cursor per WM_MOVECURSOR.
#include "app/Unit1.h"

void TPlayForm::WMMoveCursor()
{
    if (!playing.load() || closed_ || loadingSection_)
        return;
    // Counted before the busy test, so steps that fall into a tick still shorten the next glide.
    // The first step is s = 1.
    const int32_t s = glideStep.fetch_add(1) + 1;
    if (busyTicks.load() != 0 || streamHeader.hasCursor != 1)
        return;
    GlidePlan plan = engine.glidePlan(glideSteps);
    const GlideMessage message = GlideMessageAt(plan, s);
    if (message.kind == GlideMessage::EndHold) {
        glideSteps = plan.steps;
        glideStep.store(0);
        clickAtFrame = 0;
    }
    if (message.kind != GlideMessage::Step || scaledDisplay)
        return;
    const auto [previousX, previousY] = plan.at(s - 1, plan.steps);
    const auto [x, y] = plan.at(s, plan.steps);
    Picture canvas = PictureView(Image1->canvas);
    // The old cursor, drawn at step s - 1, is wiped before the new background is saved. The other
    // way round, the patch could hold a piece of it and leave a trail.
    RestoreBackground(canvas, cursorBackground, TruncToPixel(previousX), TruncToPixel(previousY));
    cursorBackground = SaveCursorBackground(canvas, x, y, cursorBackground.width(), cursorBackground.height());
    DrawCursor(canvas, TruncToPixel(x), TruncToPixel(y), cursorIcon);
    Image1->update();
}
