// The ordered inbox between the pipe thread and the window thread.
#include "display/CommandInbox.h"

namespace display {

std::optional<bool> CCommandInbox::Push(std::string_view text) {
    std::unique_lock lock(textsLock);
    // A single text larger than the limit still goes in once the inbox is empty.
    spaceFreed.wait(lock, [&] { return stopped || texts.empty() || bytes + text.size() <= byteLimit; });
    if (stopped) return std::nullopt;
    const bool wasEmpty = texts.empty();
    texts.emplace_back(text);
    bytes += text.size();
    return wasEmpty;
}

std::optional<std::string> CCommandInbox::Pop() {
    std::optional<std::string> text;
    {
        std::lock_guard lock(textsLock);
        if (texts.empty()) return std::nullopt;
        text = std::move(texts.front());
        texts.pop_front();
        bytes -= text->size();
    }
    spaceFreed.notify_all();
    return text;
}

void CCommandInbox::Stop() {
    {
        std::lock_guard lock(textsLock);
        stopped = true;
    }
    spaceFreed.notify_all();
}

size_t CCommandInbox::Size() const {
    std::lock_guard lock(textsLock);
    return texts.size();
}

}  // namespace display
