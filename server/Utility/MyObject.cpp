// The identity allocator: ids run up from 0 in creation order, skipping ids
// still in use and wrapping below 100,000,000 (never to 0).
#include "server/Utility/MyObject.h"

#include <mutex>
#include <unordered_set>

namespace wall {

namespace {

constexpr uint32_t kIdWrap = 100000000;

struct IdState {
    std::mutex idLock;  // guards counter and inUse
    uint32_t counter = 0;
    std::unordered_set<uint32_t> inUse;
};

IdState& Ids() {
    static IdState* state = new IdState;  // outlives every static object that carries an id
    return *state;
}

}  // namespace

CMyObject::CMyObject(uint32_t parentId) : parentId(parentId), id(0) {
    IdState& s = Ids();
    std::lock_guard<std::mutex> guard(s.idLock);
    for (uint32_t tries = 0; tries < kIdWrap; ++tries) {
        uint32_t candidate = s.counter;
        if (!s.inUse.count(candidate)) {
            id = candidate;
            s.inUse.insert(candidate);
            s.counter = candidate + 1;
            return;
        }
        s.counter = (s.counter + 1) % kIdWrap;
        if (s.counter == 0) s.counter = 1;
    }
    id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
}

CMyObject::~CMyObject() {
    IdState& s = Ids();
    std::lock_guard<std::mutex> guard(s.idLock);
    s.inUse.erase(id);
}

void CMyObject::SetNextIdForTest(uint32_t value) {
    IdState& s = Ids();
    std::lock_guard<std::mutex> guard(s.idLock);
    s.counter = value;
}

}  // namespace wall
