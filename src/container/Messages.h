#pragma once
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

// Where the player's fixed failure texts go. The player shows them in a modal
// message box, the tool prints them, tests record them.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void showMessage(const QString& text) = 0;

    // A fault in the file that has no fixed text of its own: the player shows
    // the Chinese text, the tool prints the English one with the offset.
    virtual void reportFault(int64_t offset, const QString& english, const QString& chinese)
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
        QString english;
        QString chinese;
    };
    void showMessage(const QString& text) override { messages.append(text); }
    void reportFault(int64_t offset, const QString& english, const QString& chinese) override
    {
        faults.push_back({offset, english, chinese});
        messages.append(chinese);
    }
    QStringList messages;
    std::vector<Fault> faults;
};

// Forwards to a function.
class FunctionMessageSink : public MessageSink {
public:
    explicit FunctionMessageSink(std::function<void(const QString&)> f) : fn_(std::move(f)) {}
    void showMessage(const QString& text) override { fn_(text); }
private:
    std::function<void(const QString&)> fn_;
};

// Drops everything; for callers that only want the result.
class NullMessageSink : public MessageSink {
public:
    void showMessage(const QString&) override {}
};
