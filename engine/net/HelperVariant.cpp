// The chosen helper variant (see HelperVariant.h).
#include "engine/net/HelperVariant.h"

#include <atomic>

namespace engine {

namespace {
std::atomic<int> spsRateWithoutVui{kViewerHelpers.spsRateWithoutVui};
}  // namespace

void SetHelperVariant(const HelperVariant& variant) { spsRateWithoutVui.store(variant.spsRateWithoutVui); }

HelperVariant CurrentHelperVariant() { return {.spsRateWithoutVui = spsRateWithoutVui.load()}; }

}  // namespace engine
