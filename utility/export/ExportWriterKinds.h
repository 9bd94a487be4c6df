// The kinds of export writer by type number, the one table that both the
// QAVI* exports and the control's own export create writers from.
#pragma once

#include <memory>
#include <span>

#include "utility/export/ExportWriter.h"

namespace korvane {

struct ExportWriterKind {
    int type;
    const char* name;
    std::unique_ptr<CExportWriter> (*make)();
};

std::span<const ExportWriterKind> ExportWriterKinds();

// A writer of the type, opened on the path (UTF-8, a drive path mapped), or
// null for a type without a row, a writer not built, or a failed open.
std::unique_ptr<CExportWriter> CreateExportWriter(int type, const char* path);
std::unique_ptr<CExportWriter> CreateExportWriterW(int type, const uint16_t* path);

}  // namespace korvane
