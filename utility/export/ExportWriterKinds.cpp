// The export writer kinds: type number to maker.
#include "utility/export/ExportWriterKinds.h"

#include <new>

namespace korvane {

namespace {

// Turns a type number into an opened writer. Both creators hand their path and the matching open
// call to one template, which scans this table, makes the writer and opens it. The caller gets a
// writer whose open succeeded, or null.
constexpr ExportWriterKind kKinds[] = {
    {kRawExportWriter, "RAW", &NewRawWriter},
    {kAviFrameExportWriter, "AVI frames", &NewAviFrameWriter},
    {kAviExportWriter, "AVI", &NewAviWriter},
};

template <class Path, class OpenCall>
std::unique_ptr<CExportWriter> Create(int type, Path path, OpenCall open) {
    for (const ExportWriterKind& kind : kKinds) {
        if (kind.type != type) continue;
        std::unique_ptr<CExportWriter> writer;
        try {
            writer = kind.make();
        } catch (const std::bad_alloc&) {
            // Only the maker's bad_alloc becomes null here; the open call below is outside the
            // try, so what it throws goes on to the caller.
            return nullptr;
        }
        // After a failed open the unique_ptr destroys the new writer on return.
        if (!writer || !open(*writer, path)) return nullptr;
        return writer;
    }
    return nullptr;
}

}  // namespace

std::span<const ExportWriterKind> ExportWriterKinds() { return kKinds; }

std::unique_ptr<CExportWriter> CreateExportWriter(int type, const char* path) {
    return Create(type, path, [](CExportWriter& w, const char* p) { return w.Open(p); });
}

std::unique_ptr<CExportWriter> CreateExportWriterW(int type, const uint16_t* path) {
    return Create(type, path, [](CExportWriter& w, const uint16_t* p) { return w.OpenW(p); });
}

}  // namespace korvane
