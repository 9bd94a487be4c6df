// The source kinds' lookups (see SourceKinds.h).
#include "engine/kinds/SourceKinds.h"

namespace engine::kinds {

namespace {

constexpr SourceKind kUnknownKind{};
constexpr PlayerModeRow kNoMode{};
constexpr ViewerKind kOtherViewerKind{};

// A number in two rows of one table would make the later row unreachable;
// 0 is every table's "none".
template <class Row, size_t N, class Key>
constexpr bool OnceEach(const Row (&table)[N], Key key) {
    for (size_t a = 0; a < N; ++a) {
        if (key(table[a]) == 0) return false;
        for (size_t b = a + 1; b < N; ++b)
            if (key(table[a]) == key(table[b])) return false;
    }
    return true;
}

static_assert(OnceEach(kSourceKinds, [](const SourceKind& k) { return k.mediaType; }));
static_assert(OnceEach(kPlayerModes, [](const PlayerModeRow& m) { return m.mode; }));
static_assert(OnceEach(kViewerKinds, [](const ViewerKind& v) { return v.mediaType; }));

// Every mapping lands on a row: a viewer kind on a player mode, a player mode
// that makes an adapter on an engine kind that has one.
static_assert([] {
    for (const ViewerKind& v : kViewerKinds) {
        bool found = false;
        for (const PlayerModeRow& m : kPlayerModes) found = found || m.mode == v.playerMode;
        if (!found) return false;
    }
    for (const PlayerModeRow& m : kPlayerModes) {
        if (m.mediaType == 0) continue;
        bool found = false;
        for (const SourceKind& k : kSourceKinds)
            found = found || (k.mediaType == m.mediaType && k.adapter != Adapter::kNone);
        if (!found) return false;
    }
    return true;
}());

}  // namespace

const SourceKind& KindOf(int32_t mediaType) {
    for (const SourceKind& kind : kSourceKinds)
        if (kind.mediaType == mediaType) return kind;
    return kUnknownKind;
}

std::span<const SourceKind> SourceKinds() { return kSourceKinds; }

const PlayerModeRow& PlayerModeOf(int32_t mode) {
    for (const PlayerModeRow& row : kPlayerModes)
        if (row.mode == mode) return row;
    return kNoMode;
}

std::span<const PlayerModeRow> PlayerModes() { return kPlayerModes; }

const ViewerKind& ViewerKindOf(int32_t mediaType) {
    for (const ViewerKind& kind : kViewerKinds)
        if (kind.mediaType == mediaType) return kind;
    return kOtherViewerKind;
}

std::span<const ViewerKind> ViewerKinds() { return kViewerKinds; }

}  // namespace engine::kinds
