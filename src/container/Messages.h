// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Where the player's fixed failure texts go. The player shows them in a modal
// message box, the tool prints them, tests record them. Texts are UTF-8.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void showMessage(const std::string& text) = 0;

    // A fault in the file that has no fixed text of its own: the player shows
    // the Chinese text, the tool prints the English one with the offset.
    virtual void reportFault(int64_t offset, const std::string& english, const std::string& chinese)
    {
        (void)offset;
        (void)english;
        showMessage(chinese);
    }
};

// Keeps every message; used by tests and by verify.
class RecordingMessageSink : public MessageSink {
public:
    struct Fault {
        int64_t offset;
        std::string english;
        std::string chinese;
    };
    void showMessage(const std::string& text) override { messages.push_back(text); }
    void reportFault(int64_t offset, const std::string& english, const std::string& chinese) override
    {
        faults.push_back({offset, english, chinese});
        messages.push_back(chinese);
    }
    std::vector<std::string> messages;
    std::vector<Fault> faults;
};

// Forwards to a function.
class FunctionMessageSink : public MessageSink {
public:
    explicit FunctionMessageSink(std::function<void(const std::string&)> f) : fn_(std::move(f)) {}
    void showMessage(const std::string& text) override { fn_(text); }

private:
    std::function<void(const std::string&)> fn_;
};

// Drops everything; for callers that only want the result.
class NullMessageSink : public MessageSink {
public:
    void showMessage(const std::string&) override {}
};
