// The chosen helper variant (see HelperVariant.h).
#include "engine/net/HelperVariant.h"

#include <atomic>

namespace engine {

namespace {
// Holds the chosen settings in two separate atomics, starting with the viewer's defaults; a reader
// running during a change can therefore see one new value beside an old one.
std::atomic<int> spsRateWithoutVui{kViewerHelpers.spsRateWithoutVui};
std::atomic<bool> onlyStatus200{kViewerHelpers.onlyStatus200};
}  // namespace

void SetHelperVariant(const HelperVariant& variant) {
    spsRateWithoutVui.store(variant.spsRateWithoutVui);
    onlyStatus200.store(variant.onlyStatus200);
}

HelperVariant CurrentHelperVariant() {
    return {.spsRateWithoutVui = spsRateWithoutVui.load(), .onlyStatus200 = onlyStatus200.load()};
}

}  // namespace engine
