// Events fired by the page's controls that wait to be handed to the page, in
// the order fired. A page that stops taking them (a handler that never
// returns) must not make the program grow: each control keeps at most a
// fixed number waiting, and its oldest goes when a newer one comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

namespace display {

template <class Event>
class CPendingEvents {
public:
    // Enough for any burst a control fires between two calls of a live page.
    static constexpr size_t kDefaultPerControl = 256;

    explicit CPendingEvents(size_t perControl = kDefaultPerControl) : perControl(perControl > 0 ? perControl : 1) {}

    // Adds an event of `control`; returns how many of its older ones went.
    size_t Push(uint32_t control, Event event) {
        events.push_back({control, std::move(event)});
        size_t& count = counts[control];
        if (++count <= perControl) return 0;
        for (auto it = events.begin(); it != events.end(); ++it)
            if (it->first == control) {
                events.erase(it);
                break;
            }
        --count;
        return 1;
    }

    // Every waiting event, oldest first; none waits afterwards.
    std::vector<std::pair<uint32_t, Event>> TakeAll() {
        std::vector<std::pair<uint32_t, Event>> out(std::make_move_iterator(events.begin()),
                                                    std::make_move_iterator(events.end()));
        events.clear();
        counts.clear();
        return out;
    }

    // A control that went: its events are nobody's any more.
    void Forget(uint32_t control) {
        if (counts.erase(control) == 0) return;
        std::erase_if(events, [control](const auto& entry) { return entry.first == control; });
    }

    void Clear() {
        events.clear();
        counts.clear();
    }

    bool Empty() const { return events.empty(); }
    size_t Size() const { return events.size(); }

private:
    const size_t perControl;
    std::deque<std::pair<uint32_t, Event>> events;
    std::map<uint32_t, size_t> counts;  // waiting events per control
};

}  // namespace display
