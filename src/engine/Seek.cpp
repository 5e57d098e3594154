#include "engine/Seek.h"

// Placeholder bodies so that the core links; the real reader follows.
void DrawPicture(QImage&, const QImage&, int, int) {}
bool ReadCursorBlock(const FrameReader&, CursorState&) { return false; }
bool ReadCursorIcon(const FrameReader&, CursorState&) { return false; }
std::optional<int32_t> ComposeUpdates(const FrameReader&, QImage&) { return std::nullopt; }
bool ReadFirstPicture(const FrameReader&, QImage&) { return false; }
bool LoadIndexPoint(const FrameReader&, int, QImage&, CursorState&) { return false; }
bool SeekToFrame(const FrameReader&, int32_t, QImage&, CursorState&, const std::function<void(int32_t, int32_t)>&)
{
    return false;
}
int ChooseIndexPoint(const std::vector<FrameIndexPoint>&, int32_t) { return -1; }
QString FormatPlayTime(int32_t, int32_t) { return {}; }
