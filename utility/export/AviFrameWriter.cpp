#include "utility/export/ExportWriter.h"

namespace korvane {

// Not written yet: creating this kind fails.
std::unique_ptr<CExportWriter> NewAviFrameWriter() { return nullptr; }

}  // namespace korvane
