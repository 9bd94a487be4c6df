// The QAVI* exports: the handle is checked and converted here, and nothing
// thrown inside gets past this file.
#include "utility/export/QAviExports.h"

#include "base/ExportGuard.h"
#include "utility/export/ExportWriterKinds.h"

using korvane::CExportWriter;

namespace {

// Gives C callers an opaque handle to a CExportWriter. The two create functions give up ownership
// of an opened writer to the caller, the functions after them reach it through this forwarder, and
// QAVIRelease closes and deletes it. Writer calls and fisheye setters share the one handle, since
// CExportWriter derives from the fisheye state.
constexpr base::ExportGuard<CExportWriter> Forward{};

}  // namespace

QAVIHandle QAVICreate(int type, const char* path) {
    return base::Guarded(static_cast<QAVIHandle>(nullptr), [&] {
        // The void pointer is made from a CExportWriter pointer, not from the concrete class or
        // the fisheye base, and must be read back as exactly that type. A null from the creator
        // stays null through release().
        return static_cast<QAVIHandle>(korvane::CreateExportWriter(type, path).release());
    });
}

QAVIHandle QAVICreateW(int type, const uint16_t* path) {
    return base::Guarded(static_cast<QAVIHandle>(nullptr), [&] {
        return static_cast<QAVIHandle>(korvane::CreateExportWriterW(type, path).release());
    });
}

int QAVIRelease(QAVIHandle writer) {
    return Forward(writer, 0, [](CExportWriter* w) {
        // Close runs before the delete because its result has to outlive the writer. The writer is
        // freed on either result, so a handle that gave 0 for an unfinished file must not be used
        // or released again.
        const bool finished = w->Close();
        delete w;
        return finished ? 1 : 0;
    });
}

void QAVISetOSDStringW(QAVIHandle writer, const uint16_t* text) {
    Forward(writer, [&](CExportWriter& w) { w.SetOSDString(text); });
}
void QAVIFilterNoVideo(QAVIHandle writer, int on) {
    Forward(writer, [&](CExportWriter& w) { w.FilterNoVideo(on); });
}
int QAVIWriteData(QAVIHandle writer, int type, uint8_t* frame, int length) {
    // The fallback 0 equals WriteData's own failure value, so a caller sees an empty handle and a
    // refused frame alike.
    return Forward(writer, 0, [&](CExportWriter& w) { return w.WriteData(type, frame, length); });
}
uint64_t QAVIGetTotalFrameSize(QAVIHandle writer) {
    return Forward(writer, uint64_t{0}, [](CExportWriter& w) { return w.GetTotalFrameSize(); });
}
void QAVISetStartTime(QAVIHandle writer, int64_t microseconds) {
    Forward(writer, [&](CExportWriter& w) { w.SetStartTime(microseconds); });
}
int64_t QAVIGetFileStartTime(QAVIHandle writer) {
    return Forward(writer, int64_t{0}, [](CExportWriter& w) { return w.GetFileStartTime(); });
}
int64_t QAVIGetFileEndTime(QAVIHandle writer) {
    return Forward(writer, int64_t{0}, [](CExportWriter& w) { return w.GetFileEndTime(); });
}
int QAVIGetLastErrorCode(QAVIHandle writer) {
    // For an empty handle the 0 reads the same as kAviErrorNone.
    return Forward(writer, 0, [](CExportWriter& w) { return w.GetLastErrorCode(); });
}
void QAVISetFrameTimeCallBack(QAVIHandle writer, void* user, korvane::FrameTimeCallBack callback) {
    // The writer passes `user` back as the callback's first argument, so what it points to must
    // live as long as calls can come.
    Forward(writer, [&](CExportWriter& w) { w.SetFrameTimeCallBack(user, callback); });
}
void QAVIEnableWatermarking(QAVIHandle writer, int on) {
    Forward(writer, [&](CExportWriter& w) { w.EnableWatermarking(on); });
}

// The fisheye state every writer carries; each setter takes its lock.
void QAVIUseFishEyePT(QAVIHandle writer, int on) {
    Forward(writer, [&](CExportWriter& w) { w.UsePanTilt(on); });
}
void QAVIEnableFishEye(QAVIHandle writer, int on) {
    Forward(writer, [&](CExportWriter& w) { w.Enable(on); });
}
void QAVISetFishEyeMode(QAVIHandle writer, int mode) {
    Forward(writer, [&](CExportWriter& w) { w.SetMode(mode); });
}
void QAVISetFishEyeModule(QAVIHandle writer, int lensModule, int autoCircle) {
    // Any nonzero autoCircle is passed on as 1, so 5 and -1 both become 1; lensModule goes through
    // unchanged.
    Forward(writer, [&](CExportWriter& w) { w.SetModule(lensModule, autoCircle != 0 ? 1 : 0); });
}
void QAVISetFishEyeRotationAngle(QAVIHandle writer, unsigned view, double x, double y) {
    // Compared while still unsigned: a caller's -1 arrives as 4294967295 and is dropped here, so
    // the cast to int below only sees 0 to kFishEyeViews - 1.
    if (view >= static_cast<unsigned>(pipeline::kFishEyeViews)) return;
    Forward(writer, [&](CExportWriter& w) { w.SetRotationAngle(static_cast<int>(view), x, y); });
}
void QAVISetFishEyeMoveTo(QAVIHandle writer, int view, int x, int y, int zoom) {
    Forward(writer, [&](CExportWriter& w) { w.SetMoveTo(view, x, y, zoom); });
}
void QAVISetFishEyePTZMoveTo(QAVIHandle writer, int view, int pan, int tilt, int zoom) {
    Forward(writer, [&](CExportWriter& w) { w.SetPanTiltZoom(view, pan, tilt, zoom); });
}
void QAVISetFishEyeImageWithPercent(QAVIHandle writer, int view, float x, float y, int zoom) {
    Forward(writer, [&](CExportWriter& w) { w.SetImageWithPercent(view, x, y, zoom); });
}
void QAVISetFishEyeCircle(QAVIHandle writer, int centreX, int centreY, int radius, int imageWidth, int imageHeight) {
    Forward(writer, [&](CExportWriter& w) { w.SetCircle(centreX, centreY, radius, imageWidth, imageHeight); });
}
