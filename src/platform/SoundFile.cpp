// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/SoundFile.h"

#include "platform/TempFolder.h"

#include <cerrno>
#include <unistd.h>
#include <vector>

namespace {

// Holds the messages of an extraction until the sound file is closed, so
// that a message box never waits on top of an open file.
class DeferredMessages final : public MessageSink {
public:
    void showMessage(const std::string& text) override { items_.push_back({false, 0, {}, text}); }
    void reportFault(int64_t offset, const std::string& english, const std::string& chinese) override
    {
        items_.push_back({true, offset, english, chinese});
    }
    // Replays in order of arrival, each item through the call it came by, so the sink cannot tell
    // that it was delayed.
    void forwardTo(MessageSink& sink) const
    {
        for (const Item& item : items_) {
            if (item.fault)
                sink.reportFault(item.offset, item.english, item.text);
            else
                sink.showMessage(item.text);
        }
    }

private:
    struct Item {
        bool fault;
        int64_t offset;
        std::string english;
        std::string text;
    };
    std::vector<Item> items_;
};

// write() may take only part of the data: of 5000 bytes it may accept 4096, and the loop goes on
// with the other 904. An interrupted call is repeated; a return of 0 counts as failure, so the
// loop cannot spin.
bool WriteAll(int fd, const uint8_t* data, std::size_t n)
{
    while (n > 0) {
        const ssize_t done = ::write(fd, data, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

} // namespace

int32_t ExtractSound(Stream& file, const std::string& soundFilePath, int32_t soundMode, MessageSink& messages,
                     SoundProgress* progress, TrackBound bound)
{
    const int fd = OpenForWritingNoFollow(soundFilePath);
    if (fd < 0) {
        messages.showMessage("failed2");
        return -1;
    }
    DeferredMessages deferred;
    const auto write = [fd](const uint8_t* data, std::size_t n) { return WriteAll(fd, data, n); };
    // Replaces whatever room check the caller passed, since the descriptor to ask about exists
    // only from here on.
    bound.room = [fd](int64_t bytes) { return DescriptorHasRoom(fd, bytes); };
    int32_t result = ExtractSoundTo(file, soundMode, write, deferred, progress, bound);
    // close() can be the first to report a failed write, so a success (1) becomes -1 here. Any
    // other result stays as it is, without a second fault on top.
    if (::close(fd) != 0 && result == 1) {
        deferred.reportFault(file.pos(), "cannot write the sound file", "写入声音文件失败");
        result = -1;
    }
    deferred.forwardTo(messages);
    return result;
}
