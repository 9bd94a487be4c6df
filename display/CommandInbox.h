// The commands that arrived on the pipe and still wait for the page, oldest
// first. The pipe thread adds, the window thread takes them one by one, so
// every text reaches `display` once and in order; none replaces another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace display {

class CCommandInbox {
public:
    // Bytes of waiting texts before the pipe thread is held back; a page that
    // falls this far behind slows the writers down instead of losing texts.
    static constexpr size_t kDefaultByteLimit = 32u << 20;

    explicit CCommandInbox(size_t byteLimit = kDefaultByteLimit) : byteLimit(byteLimit) {}

    // Adds a text, waiting while the inbox is full. Returns whether the inbox
    // was empty before (the reader needs waking), or nullopt after Stop.
    std::optional<bool> Push(std::string_view text);
    // The oldest text, or nullopt when none waits.
    std::optional<std::string> Pop();
    // Releases a waiting Push and refuses every later one.
    void Stop();
    size_t Size() const;

private:
    const size_t byteLimit;
    mutable std::mutex textsLock;  // guards texts, bytes, stopped
    std::condition_variable spaceFreed;
    std::deque<std::string> texts;
    size_t bytes = 0;
    bool stopped = false;
};

}  // namespace display
