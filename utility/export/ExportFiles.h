// The output files of a video export: each written under a temporary name
// made exclusively in the destination folder, then given its final name
// (base name and the UTC time of its first written frame) without ever
// replacing another file, or removed when empty or stopped. Opening one also
// hands the new writer the export's presentation settings: on-screen text
// template, gap filter, start time, integrity mark, frame-time callback and
// the fisheye settings (a short setting text or an XML document).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/fisheye/FishEyeViews.h"
#include "utility/export/ExportWriter.h"

namespace korvane {

// One trace line of the export: level 0..5, the call site's number, text.
using ExportTrace = std::function<void(int level, int site, const std::string& text)>;

// What an export hands every writer it opens.
struct ExportSettings {
    int convertType = 0;       // 0 RAW file, any other value AVI file
    std::string folder;        // local path of the destination folder
    std::string baseName;      // already escaped for the file system
    bool osd = false;
    std::string osdText;       // UTF-8
    int timeStampStyle = 0;    // 1..6, see OsdTemplate
    bool gapFilter = false;    // gaps are not filled with blank pictures
    bool watermark = false;
    bool dewarp = false;
    std::string fisheyeSetting;
    std::string fisheyeXml;
    bool useCircle = false;
    pipeline::FishEyeCircle circle;
    int64_t startTimeMs = 0;
};

// The fisheye operations a setting text or XML goes through: a writer's own
// (WriterFisheyeSetters) or, in tests, a record of the calls.
class IFisheyeSetters {
public:
    virtual ~IFisheyeSetters() = default;
    virtual void Enable(int on) = 0;
    virtual void Mode(int mode) = 0;
    virtual void Module(int lensModule, int autoCircle) = 0;
    virtual void Circle(int centreX, int centreY, int radius, int imageWidth, int imageHeight) = 0;
    virtual void PtzMoveTo(int view, int pan, int tilt, int zoom) = 0;
    virtual void ImageWithPercent(int view, float x, float y, int zoom) = 0;
    virtual void RotationAngle(unsigned view, double x, double y) = 0;
    virtual void UsePanTilt(int on) = 0;
};

// The setters of a writer, with the rules of the QAVI* exports.
class WriterFisheyeSetters final : public IFisheyeSetters {
public:
    explicit WriterFisheyeSetters(CExportWriter& writer) : writer(writer) {}
    void Enable(int on) override { writer.Enable(on); }
    void Mode(int mode) override { writer.SetMode(mode); }
    void Module(int lensModule, int autoCircle) override { writer.SetModule(lensModule, autoCircle != 0 ? 1 : 0); }
    void Circle(int x, int y, int r, int w, int h) override { writer.SetCircle(x, y, r, w, h); }
    void PtzMoveTo(int view, int pan, int tilt, int zoom) override { writer.SetPanTiltZoom(view, pan, tilt, zoom); }
    void ImageWithPercent(int view, float x, float y, int zoom) override {
        writer.SetImageWithPercent(view, x, y, zoom);
    }
    void RotationAngle(unsigned view, double x, double y) override {
        if (view < static_cast<unsigned>(pipeline::kFishEyeViews)) writer.SetRotationAngle(static_cast<int>(view), x, y);
    }
    void UsePanTilt(int on) override { writer.UsePanTilt(on); }

private:
    CExportWriter& writer;
};

// The on-screen text template of an export with the OSD on: the style's
// time-stamp template (none for styles other than 1..6), then " " and the
// text when there is one.
std::string OsdTemplate(int timeStampStyle, std::string_view osdText);

// The fisheye setting text "mode,module,auto|_,x,y,zoom,rx,ry|..." (up to
// 255 bytes; items up to 127 characters; empty fields skipped).
void ApplyFisheyeSetting(std::string_view setting, IFisheyeSetters& setters);
// The fisheye XML (up to 1023 bytes after backslashes are removed). The
// circle is the export's user circle, which a "Center" attribute replaces.
// False, with nothing set, for a document that does not read.
bool ApplyFisheyeXml(std::string_view xml, bool useCircle, const pipeline::FishEyeCircle& circle,
                     IFisheyeSetters& setters);

// "<base>_YYYYMMDDhhmmss" of a UTC second.
std::string FinalBaseName(std::string_view baseName, int64_t utcSeconds);

class CExportFiles {
public:
    // `writerFactory` creates and opens the writer of a type on a path (the
    // writer kinds' table by default).
    using WriterFactory = std::function<std::unique_ptr<CExportWriter>(int type, const std::string& path)>;

    explicit CExportFiles(ExportTrace trace, WriterFactory writerFactory = {});
    ~CExportFiles();
    CExportFiles(const CExportFiles&) = delete;
    CExportFiles& operator=(const CExportFiles&) = delete;

    // A new export: its settings, and no file of it made yet.
    void Begin(ExportSettings settings, void* callbackUser, FrameTimeCallBack callback);

    // Closes the current file, if any (final name, or removed when empty or
    // `stopped`), then with `create` opens the next one. False when the
    // next could not be opened, or the current one could not be finished:
    // it then keeps its temporary name (unless removed), and no next one is
    // opened. `flags` is for the trace lines.
    bool HandleConvertFile(bool create, bool stopped, const std::string& flags);

    CExportWriter* Writer() const { return writer.get(); }
    const std::string& TemporaryPath() const { return temporaryPath; }
    // Start (ms) of the last closed file's first frame, "" when it had none.
    const std::string& FileStartText() const { return fileStartText; }
    void ClearFileStartText() { fileStartText.clear(); }
    // Paths of the files this export has finished, in order.
    const std::vector<std::string>& FinishedFiles() const { return finished; }
    // The last close could not give its file its final name: the file was
    // kept under its temporary name.
    bool RenameFailed() const { return renameFailed; }
    // Sound a full file could not take found no next file to go into: the
    // export lost it.
    bool SoundLost() const { return soundLost; }

private:
    // False when the writer could not finish the file.
    bool Close(bool stopped, const std::string& flags);
    bool Open(const std::string& flags);
    std::string MakeTemporaryFile();
    bool MoveToFinalName(const std::string& finalBase, const std::string& extension, std::string& finalPath);

    ExportTrace trace;
    WriterFactory writerFactory;
    ExportSettings settings;
    void* callbackUser = nullptr;
    FrameTimeCallBack callback = nullptr;
    std::unique_ptr<CExportWriter> writer;
    std::string temporaryPath;
    std::string fileStartText;
    std::vector<std::string> finished;
    bool renameFailed = false;
    // The sound the file closed last could not take, for the next one.
    CarriedSound carried;
    bool soundLost = false;
};

}  // namespace korvane
