// A recording IEventPath for driving one feature of the utility control in a
// test: every Send is kept (note, text, number) in order, and a test waits
// for a count or a note. Sends come from worker threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "utility/core/EventPath.h"

namespace korvane_test {

struct RecordedEvent {
    korvane::Note note;
    std::string text;
    intptr_t number;
};

class EventRecorder : public korvane::IEventPath {
public:
    bool Send(korvane::Note note, const std::string& text, intptr_t number) override {
        if (closing.load()) return false;
        // The page's handler runs before the send returns, as on the window.
        if (onSend) onSend(note, text);
        std::lock_guard guard(lock);
        events.push_back({note, text, number});
        changed.notify_all();
        return true;
    }
    // What the page does on an event; set before the feature starts.
    std::function<void(korvane::Note, const std::string&)> onSend;
    bool Closing() const override { return closing.load(); }

    void SetClosing(bool value) { closing.store(value); }

    std::vector<RecordedEvent> Events() const {
        std::lock_guard guard(lock);
        return events;
    }
    // Texts of one note, in order.
    std::vector<std::string> Texts(korvane::Note note) const {
        std::lock_guard guard(lock);
        std::vector<std::string> texts;
        for (const auto& e : events)
            if (e.note == note) texts.push_back(e.text);
        return texts;
    }
    size_t Count(korvane::Note note) const {
        std::lock_guard guard(lock);
        return static_cast<size_t>(
            std::count_if(events.begin(), events.end(), [&](const RecordedEvent& e) { return e.note == note; }));
    }
    // True once `count` sends of `note` came; false after `timeout`.
    bool WaitFor(korvane::Note note, size_t count,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, timeout, [&] {
            return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                                     [&](const RecordedEvent& e) { return e.note == note; })) >=
                   count;
        });
    }
    // True once `predicate(events)` holds.
    template <class Predicate>
    bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, timeout, [&] { return predicate(events); });
    }

private:
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<RecordedEvent> events;
    std::atomic<bool> closing{false};
};

}  // namespace korvane_test
