// Region settings and event documents from any bytes: no crash, and what
// the set writes back reads in again with the same regions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "viewer/interaction/ROISet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    viewer::CROISet set;
    set.SetDisplayArea({0, 0, 640, 480});
    set.SetROIXML(text);
    set.SetROIEvent(text);
    std::string written = set.GetROIXML();
    viewer::CROISet again;
    again.SetDisplayArea({0, 0, 640, 480});
    again.SetROIXML(written);
    if (again.Count(0) != set.Count(0) || again.Count(1) != set.Count(1)) std::abort();
    (void)again.GetROIXML();
    return 0;
}
