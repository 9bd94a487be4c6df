// The exported F* functions: each checks the handle and forwards to the
// recorder; a null handle gives 0 and no exception leaves the library.
#include "pipeline/recorder/RecorderExports.h"

#include <new>
#include <string>

#include "base/ExportGuard.h"
#include "base/Text.h"
#include "pipeline/recorder/FAVIADP.h"
#include "pipeline/recorder/FRAWADP.h"

using recorder::CBasFADP;

namespace {

// Each call passes the handle, the result for a failed call and the work to do on the recorder.
constexpr base::ExportGuard<CBasFADP> Forward;

}  // namespace

FHandle FCreate(int type) {
    // The handle keeps the recorder as void* and comes back as CBasFADP*, so that base must stay
    // at the start of every recorder class.
    return base::Guarded(FHandle{nullptr}, [type]() -> FHandle {
        switch (type) {
            case 0: return new (std::nothrow) recorder::CFRAWADP();
            case 1: return new (std::nothrow) recorder::CFAVIADP();
            default: return nullptr;
        }
    });
}

int FStartRecord(FHandle handle, const char* path, const void* header) {
    return Forward(handle, 0, [&](CBasFADP* r) {
        // The null test comes before the path becomes a std::string, which may not be built from
        // null.
        return path && r->StartRecord(path, static_cast<const uint8_t*>(header)) ? 1 : 0;
    });
}

int FStartRecord2(FHandle handle, const uint16_t* path, const void* header) {
    return Forward(handle, 0, [&](CBasFADP* r) {
        // For RAW this start expects the folder to exist, while FStartRecord makes missing ones;
        // for AVI both act alike.
        return path && r->StartRecord2(base::Utf8FromUtf16(path), static_cast<const uint8_t*>(header)) ? 1 : 0;
    });
}

int FWriteData(FHandle handle, const void* frame, int length) {
    return Forward(handle, 0, [&](CBasFADP* r) { return r->WriteData(static_cast<const uint8_t*>(frame), length); });
}

int FResetFrameTime(FHandle handle) {
    return Forward(handle, 0, [](CBasFADP* r) {
        // Gives 1 even when the recorder had no timeline to reset.
        r->ResetFrameTime();
        return 1;
    });
}

int FStopRecord(FHandle handle, void* summary) {
    return Forward(handle, 0, [&](CBasFADP* r) {
        return r->StopRecord(static_cast<recorder::RecordSummary*>(summary)) ? 1 : 0;
    });
}

int FGetTotalFrameSize(FHandle handle) {
    return Forward(handle, 0, [](CBasFADP* r) { return static_cast<int>(r->GetTotalFrameSize()); });
}

int FExit(FHandle handle) {
    return Forward(handle, 0, [](CBasFADP* r) {
        // The destructor closes a file still open, but its summary is lost, so FStopRecord must
        // come first when that is wanted. The handle is dead afterwards.
        delete r;
        return 1;
    });
}

int FInit() { return 0; }
int FGetVersion() { return 0; }
