// The recorder of what a control tells the page, for tests on either side of
// the control's window:
// - as the host's event sink (a dispatch interface: any control's `Fire`):
//   `events` holds each event with its arguments and the thread it fired on,
//   read by the test on the control's own thread, and `then` runs after each;
// - where the utility layer is linked, as the path a utility feature sends its
//   notes through (`IEventPath::Send`, from worker threads): each note with its
//   text and number, kept under a lock, with waits for a count or a condition.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/com/Com.h"
#include "platform/com/Variant.h"

// The utility's event path is seen only by the targets that link the utility.
#if __has_include("utility/core/EventPath.h")
#include "utility/core/EventPath.h"
#define DORIVAN_TEST_EVENT_PATH 1
#endif

namespace testsupport {

struct FiredEvent {
    platform::com::DISPID id;
    std::vector<platform::com::Variant> arguments;
    std::thread::id thread;
};

#ifdef DORIVAN_TEST_EVENT_PATH
struct RecordedEvent {
    korvane::Note note;
    std::string text;
    intptr_t number;
};
#endif

class EventRecorder final : public platform::com::IDispatch
#ifdef DORIVAN_TEST_EVENT_PATH
    , public korvane::IEventPath
#endif
{
public:
    // The host's event sink.
    platform::com::HRESULT QueryInterface(const platform::com::Guid&, void** object) override {
        *object = nullptr;
        return platform::com::E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++references; }
    uint32_t Release() override { return --references; }  // lives on the test's stack
    platform::com::HRESULT GetIDOfName(std::string_view, platform::com::DISPID*) override {
        return platform::com::DISP_E_UNKNOWNNAME;
    }
    platform::com::HRESULT Invoke(platform::com::DISPID id, uint32_t, std::span<const platform::com::Variant> arguments,
                                  platform::com::Variant*) override {
        events.push_back({id, {arguments.begin(), arguments.end()}, std::this_thread::get_id()});
        if (then) then(id);
        return platform::com::S_OK;
    }

    std::vector<FiredEvent> events;
    // What the page does after an event (e.g. disconnecting from inside it).
    std::function<void(platform::com::DISPID)> then;
    uint32_t references = 1;

#ifdef DORIVAN_TEST_EVENT_PATH
    // The utility feature's event path.
    bool Send(korvane::Note note, const std::string& text, intptr_t number) override {
        if (closing.load()) return false;
        // The page's handler runs before the send returns, as on the window.
        if (onSend) onSend(note, text);
        std::lock_guard guard(lock);
        notes.push_back({note, text, number});
        changed.notify_all();
        return true;
    }
    // What the page does on a note; set before the feature starts.
    std::function<void(korvane::Note, const std::string&)> onSend;
    bool Closing() const override { return closing.load(); }

    void SetClosing(bool value) { closing.store(value); }

    std::vector<RecordedEvent> Events() const {
        std::lock_guard guard(lock);
        return notes;
    }
    // Texts of one note, in order.
    std::vector<std::string> Texts(korvane::Note note) const {
        std::lock_guard guard(lock);
        std::vector<std::string> texts;
        for (const auto& e : notes)
            if (e.note == note) texts.push_back(e.text);
        return texts;
    }
    size_t Count(korvane::Note note) const {
        std::lock_guard guard(lock);
        return CountOf(note);
    }
    // True once `count` sends of `note` came; false after `timeout`.
    bool WaitFor(korvane::Note note, size_t count,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, timeout, [&] { return CountOf(note) >= count; });
    }
    // True once `predicate(notes)` holds.
    template <class Predicate>
    bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, timeout, [&] { return predicate(notes); });
    }

private:
    size_t CountOf(korvane::Note note) const {
        return static_cast<size_t>(
            std::count_if(notes.begin(), notes.end(), [&](const RecordedEvent& e) { return e.note == note; }));
    }

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<RecordedEvent> notes;
    std::atomic<bool> closing{false};
#endif
};

}  // namespace testsupport

// The names the viewer's and the utility's tests know it by.
namespace viewer_testing {
using testsupport::EventRecorder;
using testsupport::FiredEvent;
}  // namespace viewer_testing

#ifdef DORIVAN_TEST_EVENT_PATH
namespace korvane_test {
using testsupport::EventRecorder;
using testsupport::RecordedEvent;
}  // namespace korvane_test
#endif
