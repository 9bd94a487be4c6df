// Where the viewer control's snapshots go: the folder a page asks for, the
// final file name made of the channel and the frame's time, creating the
// folder levels and moving the player's file into place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace viewer {

// Extension of a snapshot format: 1 jpg, 2 gif, 3 tiff, 4 png, else bmp.
std::string_view SnapshotExtension(int format);

// Folder and caption texts from a page are cut to this many characters.
inline constexpr size_t kSnapshotTextLimit = 255;

// URL-decodes a page's text and cuts it to kSnapshotTextLimit characters
// without splitting a UTF-8 sequence.
std::string DecodePageText(std::string_view text);

// The folder a snapshot goes to, ending with '/': the page's folder (decoded;
// a drive path is mapped, a relative one lies under the pictures folder), or
// the pictures folder when the page gave none.
std::string SnapshotFolder(std::string_view pageFolder, std::string_view picturesFolder);

// The user's pictures folder ($XDG_PICTURES_DIR, else ~/Pictures, else the
// desktop); empty when no home is known.
std::string PicturesFolder();

struct SnapshotIdentity {
    int id = 0;
    std::string productName;
    int sourceId = 0;
    int sourceDeviceId = 0;
    bool showLocalTime = false;
    bool enableDaylightSaving = true;
};

// The final path: folder + "Channel%02d_<time>_<ms><ext>" ("Channel%02d_%02d_..."
// with source and device for the product "CMS"). `baseName` is the player's
// "<seconds>.<milliseconds>"; the time part is the local time of those
// seconds, empty without showLocalTime.
std::string SnapshotFileName(std::string_view folder, const SnapshotIdentity& who,
                             std::string_view baseName, int format);

// Creates every missing level of a folder (a drive path is mapped). 1 when
// it exists afterwards, 0 for an empty path or a level that cannot be made.
int CreateDirectoryPath(std::string_view path);

// Window pixels from thousandths of the picture: x + 0.5 from 15 up, x - 0.5
// below, truncated toward zero.
int RoundCoordinate(double x);

// Moves the player's file to its final name, creating the folder first. The
// temporary file is gone afterwards whatever happened; false on failure.
bool PlaceSnapshot(const std::string& temporaryPath, const std::string& finalPath);

// What a snapshot needs of the control and its connection object.
class SnapshotHost {
public:
    virtual ~SnapshotHost() = default;
    // False without a player or while disconnecting.
    virtual bool CanSnapshot() = 0;
    // The player writes the picture into `folder` as "<base name><extension>"
    // and returns the base name ("<seconds>.<milliseconds>"); empty on failure.
    virtual std::string Snapshot2(int format, const std::string& caption, int timeFormat, const std::string& folder) = 0;
    // Posts the OnSaveImage notice (WM_USER+24) with this word parameter.
    virtual void PostSaveImage(uint32_t word) = 0;
    // Success: the title bar's snapshot icon for five seconds.
    virtual void ShowSnapshotIcon() = 0;
    // In place of a message box: one line for the user.
    virtual void ReportError(const std::string& line) = 0;
};

// What a snapshot leaves in the control (OnSaveImage reports name and all).
struct SnapshotState {
    std::string folder, caption, name;
    int format = 0, timeFormat = 0, all = 0;
};

// SnapShot(IFormat, FileFolder, OSDText, nOSDDateTime, nIsSnapshotAll) on the
// window thread; `picturesFolder` is PicturesFolder() (a parameter so tests
// choose it). True when the file was placed.
bool TakeSnapshot(int format, std::string_view fileFolder, std::string_view osdText, int timeFormat, int all,
                  const SnapshotIdentity& who, const std::string& picturesFolder, SnapshotHost& host,
                  SnapshotState& state);

}  // namespace viewer
