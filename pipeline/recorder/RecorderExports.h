// The F* recorder functions as an outside host sees them in libvidorna.so:
// C linkage, a handle from FCreate first, results 0 for failure.
#pragma once

#include <cstdint>

#define DORIVAN_F_EXPORT extern "C" __attribute__((visibility("default")))

using FHandle = void*;

// 0: RAW recorder, 1: AVI recorder; null for any other type.
DORIVAN_F_EXPORT FHandle FCreate(int type);
// `header`: the 64-byte RAW file header template (the AVI recorder ignores it).
DORIVAN_F_EXPORT int FStartRecord(FHandle handle, const char* path, const void* header);
// The same with a zero-terminated UTF-16 path.
DORIVAN_F_EXPORT int FStartRecord2(FHandle handle, const uint16_t* path, const void* header);
// RAW: the length (also for dropped frames), -1 without a file; AVI: the
// length, 1 for frames that cannot be placed yet, 0 for invalid ones.
DORIVAN_F_EXPORT int FWriteData(FHandle handle, const void* frame, int length);
DORIVAN_F_EXPORT int FResetFrameTime(FHandle handle);
// `summary`: a 32-byte record or null.
DORIVAN_F_EXPORT int FStopRecord(FHandle handle, void* summary);
DORIVAN_F_EXPORT int FGetTotalFrameSize(FHandle handle);
DORIVAN_F_EXPORT int FExit(FHandle handle);
DORIVAN_F_EXPORT int FInit();
DORIVAN_F_EXPORT int FGetVersion();
