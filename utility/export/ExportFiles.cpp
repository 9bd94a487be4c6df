// The export's output files and the settings each new writer is given.
#include "utility/export/ExportFiles.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/Numbers.h"
#include "base/Utf16.h"
#include "pipeline/fisheye/FisheyeSettingsDocument.h"
#include "platform/fs/Paths.h"
#include "platform/system/System.h"
#include "utility/export/ExportWriterKinds.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Produces an export as a run of files, each written under a temporary name and given its final
// name once closed. Begin takes the settings; HandleConvertFile then closes the current file and
// opens the next or, with `create` false, ends the run. Sound that a closed writer could not store
// passes through `carried` into the next writer. The free functions build the on-screen text and
// the dated base name, and turn a fisheye description, either a delimited string or an XML
// document, into calls on IFisheyeSetters.
constexpr size_t kSettingLimit = 255;
constexpr size_t kSettingItemLimit = 127;
constexpr size_t kXmlLimit = 1023;
// Suffixes tried before a final name is given up.
constexpr int kMaxNameSuffix = 9999;
constexpr int kTemporaryAttempts = 1000;

// OsdTemplate picks an entry by style number minus one, so the order is part of the setting's
// meaning; the last three repeat the first three with the zone added.
constexpr std::string_view kStyleTemplates[] = {
    "%YY/%MM/%DD %hh:%mm:%ss",     "%MM/%DD/%YY %hh:%mm:%ss",     "%DD/%MM/%YY %hh:%mm:%ss",
    "%YY/%MM/%DD %hh:%mm:%ss %TZ", "%MM/%DD/%YY %hh:%mm:%ss %TZ", "%DD/%MM/%YY %hh:%mm:%ss %TZ",
};

// The non-empty fields of an item, in order.
std::vector<std::string_view> Fields(std::string_view item) {
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at <= item.size()) {
        size_t comma = item.find(',', at);
        if (comma == std::string_view::npos) comma = item.size();
        // An empty field is dropped and those after it move up: "4,,2" yields "4" and "2", with
        // "2" at index 1. The views point into the caller's text, which must outlive them.
        if (comma > at) fields.push_back(item.substr(at, comma - at));
        at = comma + 1;
    }
    return fields;
}

// The copy supplies the terminating null that a view may lack. Text that does not start with a
// number gives 0.
int Integer(std::string_view text) { return std::atoi(std::string(text).c_str()); }
double Real(std::string_view text) { return std::atof(std::string(text).c_str()); }

uint64_t FileSize(const std::string& path) {
    // A size that cannot be read counts as 0, which Close treats as a file not worth keeping.
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

}  // namespace

std::string OsdTemplate(int timeStampStyle, std::string_view osdText) {
    std::string text;
    // A style outside 1 to 6 leaves the time out. The text below is still preceded by a space, so
    // style 0 with "Gate" gives " Gate".
    if (timeStampStyle >= 1 && timeStampStyle <= 6) text = kStyleTemplates[timeStampStyle - 1];
    if (!osdText.empty()) {
        text += ' ';
        text += osdText;
    }
    return text;
}

void ApplyFisheyeSetting(std::string_view setting, IFisheyeSetters& setters) {
    // Items are separated by bars. "4,1,0|0,10,20,3,5,6" calls Mode(4) and Module(1, 0), then for
    // view 0 PtzMoveTo(0, 10, 20, 3) and RotationAngle(0, 5, 6). Text past the limit is cut off,
    // and what is left of the last item is still read.
    setting = setting.substr(0, kSettingLimit);
    int mode = 0;
    int item = 0;
    size_t at = 0;
    while (at <= setting.size()) {
        size_t bar = setting.find('|', at);
        if (bar == std::string_view::npos) bar = setting.size();
        // The cut shortens only what is parsed; `at` still moves on from the bar found in the full
        // text, so an overlong item does not shift the ones after it.
        const std::vector<std::string_view> fields =
            Fields(setting.substr(at, std::min(bar - at, kSettingItemLimit)));
        if (item == 0) {
            int module = 0;
            for (size_t f = 0; f < fields.size(); ++f) {
                if (f == 0) {
                    mode = Integer(fields[0]);
                    setters.Mode(mode);
                } else if (f == 1) {
                    module = Integer(fields[1]);
                } else if (f == 2) {
                    // Module needs both values, so a first item with two fields sets the mode and
                    // makes no Module call.
                    setters.Module(module, Integer(fields[2]));
                }
            }
        } else {
            // The view number comes from the item's position, and the item's own first field is
            // not read. An empty item still counts: in "4||0,1,2,3" the last item places view 1.
            const int view = item - 1;
            double x = 0, y = 0, rx = 0, ry = 0;
            // Each setter is called when its last value is reached: the position at field 3, the
            // rotation at field 5. An item that stops after the zoom places its view and leaves
            // the rotation alone.
            for (size_t f = 1; f < fields.size() && f <= 5; ++f) {
                if (f == 1) x = Real(fields[1]);
                else if (f == 2) y = Real(fields[2]);
                else if (f == 3) {
                    const int zoom = Integer(fields[3]);
                    // Modes 4 and 7 take x and y as whole numbers, the others as fractions. View 1
                    // of mode 20 gets no position, yet its rotation is still applied. The
                    // saturating helpers are there because a plain cast of an out-of-range double
                    // to int is undefined.
                    if (mode == 4 || mode == 7)
                        setters.PtzMoveTo(view, base::SaturatedInt(x), base::SaturatedInt(y), zoom);
                    else if (!(mode == 20 && view == 1))
                        setters.ImageWithPercent(view, base::SaturatedFloat(x), base::SaturatedFloat(y), zoom);
                } else if (f == 4) rx = Real(fields[4]);
                else if (f == 5) {
                    ry = Real(fields[5]);
                    setters.RotationAngle(static_cast<unsigned>(view), rx, ry);
                }
            }
        }
        ++item;
        at = bar + 1;
    }
}

bool ApplyFisheyeXml(std::string_view xml, bool useCircle, const pipeline::FishEyeCircle& circle,
                     IFisheyeSetters& setters) {
    // A document that cannot be read returns before any setter is called.
    const std::optional<pipeline::FisheyeDocument> document = pipeline::ReadFisheyeDocument(xml, kXmlLimit);
    if (!document) return false;
    int autoCircle = 0;
    int use = useCircle ? 1 : 0;
    pipeline::FishEyeCircle userCircle = circle;
    for (const pipeline::FisheyeDocumentAttribute& a : document->rootAttributes) {
        if (a.name == "Module") {
            // Passes the AutoCenter value met so far, so attribute order matters: AutoCenter 1
            // followed by Module 2 gives Module(2, 1), the reverse order Module(2, 0).
            setters.Module(pipeline::FisheyeDocumentInteger(a.value), autoCircle);
        } else if (a.name == "Mode") {
            setters.Mode(pipeline::FisheyeDocumentInteger(a.value));
        } else if (a.name == "AutoCenter") {
            autoCircle = pipeline::FisheyeDocumentInteger(a.value);
        } else if (a.name == "Center" || a.name == "center") {
            int v[6] = {};
            const int read = std::sscanf(a.value.c_str(), "%d,%d,%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
            // Six numbers replace the caller's flag and circle together; with fewer, both stay as
            // passed in. A leading 0 therefore switches off a circle the caller asked for.
            if (read == 6) {
                use = v[0];
                userCircle = {v[1], v[2], v[3], v[4], v[5]};
            }
        }
    }
    // Sent after the loop, so the last complete centre wins and the Module and Mode calls have
    // already been made.
    if (use != 0)
        setters.Circle(userCircle.centreX, userCircle.centreY, userCircle.radius, userCircle.imageWidth,
                       userCircle.imageHeight);
    bool panTilt = false;
    for (const pipeline::FisheyeDocumentView& view : document->views) {
        // Skipped before its form is looked at, so a view without a usable index cannot switch the
        // later ones to pan and tilt. It also keeps negative numbers out of the unsigned cast
        // below.
        if (!view.hasIndex || view.index < 0) continue;
        // Once a view is placed by pan and tilt, every later one is too.
        panTilt = panTilt || view.panTiltForm;
        if (panTilt)
            setters.PtzMoveTo(view.index, view.defaultPan, view.defaultTilt, view.defaultZoom);
        else
            setters.ImageWithPercent(view.index, view.pan, view.tilt, view.zoom);
        setters.RotationAngle(static_cast<unsigned>(view.index), view.rotateX, view.rotateY);
    }
    // Called with 0 as well, so the setters are told explicitly when no view used pan and tilt.
    setters.UsePanTilt(panTilt ? 1 : 0);
    return true;
}

std::string FinalBaseName(std::string_view baseName, int64_t utcSeconds) {
    using namespace std::chrono;
    const sys_seconds instant{seconds{utcSeconds}};
    // Rounding down, not toward zero, keeps the time of day positive before 1970: -1 gives
    // 19691231235959. The stamp is in UTC; base name "Cam" at second 86399 becomes
    // "Cam_19700101235959".
    const sys_days day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss time{instant - day};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02u%02d%02d%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    std::string name(baseName);
    name += '_';
    name += stamp;
    return name;
}

CExportFiles::CExportFiles(ExportTrace trace, WriterFactory writerFactory)
    : trace(std::move(trace)), writerFactory(std::move(writerFactory)) {
    // `this->` is needed because the parameter hides the member of the same name and has already
    // been moved from.
    if (!this->writerFactory)
        this->writerFactory = [](int type, const std::string& path) { return CreateExportWriter(type, path.c_str()); };
}

CExportFiles::~CExportFiles() {
    if (writer) Close(true, "");
}

void CExportFiles::Begin(ExportSettings newSettings, void* user, FrameTimeCallBack frameTimeCallback) {
    settings = std::move(newSettings);
    callbackUser = user;
    callback = frameTimeCallback;
    fileStartText.clear();
    finished.clear();
    renameFailed = false;
    // Sound left over from an earlier export must not enter the first file of this one.
    carried = {};
    soundLost = false;
}

bool CExportFiles::HandleConvertFile(bool create, bool stopped, const std::string& flags) {
    trace(5, 1, "fnHandleConvertFile isCreate=" + std::to_string(settings.convertType) +
                    ", isCreate=" + std::to_string(create ? 1 : 0) + ", " + flags);
    // A file that could not be finished ends the files: a disk that took
    // no more would fail the next one too.
    if (writer && !Close(stopped, flags)) return false;
    if (!create) {
        // With no next file the carried sound has nowhere to go, so its size is traced and
        // soundLost set. After a stop it is dropped without being reported as lost.
        if (!carried.pieces.empty() && !stopped) {
            size_t bytes = 0;
            for (const SoundPiece& piece : carried.pieces) bytes += piece.bytes.size();
            trace(3, 8, "SoundNotWritten bytes=" + std::to_string(bytes) + ", " + flags);
            soundLost = true;
        }
        carried = {};
        return true;
    }
    return Open(flags);
}

bool CExportFiles::Close(bool stopped, const std::string& flags) {
    const int64_t start = writer->GetFileStartTime();
    fileStartText.clear();
    // Microseconds become milliseconds here and seconds further down: 1700000000123456 gives
    // "1700000000123", then 1700000000. A start of 0 leaves the text empty, and the file is then
    // removed.
    if (start > 0) fileStartText = std::to_string(start / 1000);
    const bool whole = writer->Close();
    // Has to come after the writer's Close, which determines what stays unstored, and before the
    // reset destroys the writer.
    carried = writer->TakeUnstoredSound();
    writer.reset();
    // Read once closed: a small file's bytes may all have waited in the
    // writer's buffer until now.
    const uint64_t size = FileSize(temporaryPath);
    const std::string extension = settings.convertType == 0 ? ".raw" : ".avi";
    // The file stays only if the run was not stopped, bytes reached the disk and a start time is
    // known; otherwise it is deleted, even when the writer closed without error.
    const bool kept = !stopped && size != 0 && !fileStartText.empty();
    if (kept && !whole) {
        // Its index, headers or last bytes are missing: the data stays, but
        // not under a name that passes for a finished export.
        trace(3, 7, "CloseFailed and KeepCurrentFile m_FileTmp=" + temporaryPath + ", " + flags);
    } else if (kept) {
        const int64_t seconds = std::strtoll(fileStartText.c_str(), nullptr, 10) / 1000;
        std::string finalPath;
        if (MoveToFinalName(FinalBaseName(settings.baseName, seconds), extension, finalPath)) {
            trace(3, 2, "Rename m_FileTmp=" + temporaryPath + " -> " + finalPath + ", " + flags);
            finished.push_back(finalPath);
        } else {
            // The data stays under its temporary name rather than being lost.
            renameFailed = true;
            trace(3, 3, "RenameFailed and KeepCurrentFile m_FileTmp=" + temporaryPath + ", " + flags);
        }
    } else {
        trace(3, 4, "RemoveFile m_FileTmp=" + temporaryPath + ", " + flags);
        std::error_code error;
        fs::remove(temporaryPath, error);
    }
    temporaryPath.clear();
    // A failed rename does not change the result: it shows in renameFailed and the run goes on.
    // Only a writer that could not finish its file makes HandleConvertFile stop.
    return whole;
}

// The next free name of "<base>", "<base>_1", "<base>_2", ...: an earlier file
// of this export, or any other file, is never replaced. A hard link claims a
// name only when it is free; where links are refused the name is checked
// before the rename.
bool CExportFiles::MoveToFinalName(const std::string& finalBase, const std::string& extension,
                                   std::string& finalPath) {
    for (int suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
        const std::string name = suffix == 0 ? finalBase + extension
                                             : finalBase + "_" + std::to_string(suffix) + extension;
        const std::string candidate = platform::JoinPath(settings.folder, name);
        std::error_code error;
        fs::create_hard_link(temporaryPath, candidate, error);
        if (!error) {
            // Both names refer to the same data by now, so removing the temporary one completes
            // the move; an error here does not affect the final name.
            fs::remove(temporaryPath, error);
            finalPath = candidate;
            return true;
        }
        if (error == std::errc::file_exists) continue;
        std::error_code exists;
        // symlink_status looks at the entry itself, so a link whose target is gone also counts as
        // a taken name.
        if (fs::exists(fs::symlink_status(candidate, exists))) continue;
        fs::rename(temporaryPath, candidate, error);
        // The temporary file is still in place, and Close reports it as kept under that name.
        if (error) return false;
        finalPath = candidate;
        return true;
    }
    return false;
}

// "Temp_<ms>.avi" or ".raw", created here so that no file already there is
// ever taken over; the writer then opens the empty file.
std::string CExportFiles::MakeTemporaryFile() {
    const std::string extension = settings.convertType == 0 ? ".raw" : ".avi";
    // Unsigned, so that counting past the top wraps, where signed overflow would be undefined. The
    // name prints it as signed and can hold a minus: 4294967295 becomes "Temp_-1".
    uint32_t tick = static_cast<uint32_t>(platform::MonotonicMs());
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt, ++tick) {
        const std::string path =
            platform::JoinPath(settings.folder, "Temp_" + std::to_string(static_cast<int32_t>(tick)) + extension);
        // The "x" makes fopen fail with EEXIST on an existing file instead of emptying it; the "e"
        // keeps child programs from inheriting the descriptor.
        std::FILE* file = std::fopen(path.c_str(), "wbxe");
        if (file) {
            std::fclose(file);
            return path;
        }
        // Only a taken name is worth another try; a missing folder or a refused permission would
        // fail for the next number too.
        if (errno != EEXIST) return {};
    }
    return {};
}

bool CExportFiles::Open(const std::string& flags) {
    const int type = settings.convertType == 0 ? kRawExportWriter : kAviExportWriter;
    temporaryPath = MakeTemporaryFile();
    // Without a temporary file the factory is not called and `writer` stays null, so the one test
    // below covers both failures.
    if (!temporaryPath.empty()) writer = writerFactory(type, temporaryPath);
    trace(3, 5, "CreateFile m_FileTmp=" + temporaryPath + ", " + flags);
    if (!writer) {
        trace(3, 6, "RemoveFile m_FileTmp=" + temporaryPath + ", " + flags);
        if (!temporaryPath.empty()) {
            std::error_code error;
            fs::remove(temporaryPath, error);
        }
        temporaryPath.clear();
        return false;
    }
    if (settings.osd) {
        const std::vector<uint16_t> text = base::Utf16FromUtf8(OsdTemplate(settings.timeStampStyle, settings.osdText));
        writer->SetOSDString(text.data());
    }
    writer->FilterNoVideo(settings.gapFilter ? 1 : 0);
    writer->SetStartTime(settings.startTimeMs * 1000);
    writer->EnableWatermarking(settings.watermark ? 1 : 0);
    writer->SetFrameTimeCallBack(callbackUser, callback);
    if (!carried.pieces.empty()) writer->CarrySound(std::move(carried));
    // A moved-from value has no guaranteed content; the reset makes sure the same sound is not
    // handed to a second file.
    carried = {};
    if (settings.dewarp) {
        WriterFisheyeSetters setters(*writer);
        setters.Enable(1);
        // The XML document takes precedence when both descriptions are set. Dewarping has been
        // enabled by then, before the mode and views are applied.
        if (!settings.fisheyeXml.empty())
            ApplyFisheyeXml(settings.fisheyeXml, settings.useCircle, settings.circle, setters);
        else
            ApplyFisheyeSetting(settings.fisheyeSetting, setters);
    }
    return true;
}

}  // namespace korvane
