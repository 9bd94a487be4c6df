// The control's copy of a camera's motion regions (up to four rectangles of
// the picture): their window rectangles over the shown picture, the
// conversions to and from the camera's units (reference pixels, or 1/10000
// of the picture for some servers), setup mode, and the motion and PIR
// notices the control posts to itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "viewer/interaction/ROI.h"

namespace viewer {

namespace devicetype {
constexpr int kSingleChannel = 0, kQuadA = 1, kQuadB = 2, kAutoDetect = 3, kAxis = 4, kVivotek = 5;
}
namespace quadmode {
constexpr int kQuad = 0, kSingle = 1, kSequential = 2, kAutoDetect = 3, kDual = 4, kEptz = 5, kVga = 6;
}

// Where the control shows the picture.
struct MotionLayout {
    AreaRect videoArea;
    bool stretchToFit = false;
    bool fullScreenShown = false;
    AreaRect fullScreenVideo;
};

struct MotionRegion {
    int enable = 0;
    int x = 0, y = 0, width = 0, height = 0;  // reference pixels
    AreaRect rect, editRect, topBand, topRightBox, bottomRightBox;
};

// A notice the control posts to its window: kUser + message, word parameter.
struct MotionNotice {
    uint32_t message;
    uint32_t word;
    bool operator==(const MotionNotice&) const = default;
};

class CMotionRegions {
public:
    explicit CMotionRegions(MotionLayout& layout);

    // The DeviceType setter's count of regions.
    void SetDevice(int deviceType, int quadDeviceMode);
    int RegionCount() const { return motionRegionCount; }
    // The decoded picture size (320 x 240 is used for one server kind).
    void SetPictureSize(int width, int height);

    void SetMotionSetting(int number, int startX, int startY, int endX, int endY, int enable);
    void SetMotionRegionEnable(int number, int enable);
    // Reports each enabled region (number, x, y, w, h) as OnMDSettingEx does.
    void GetMotionSetting(const std::function<void(int, int, int, int, int)>& report);
    void Relayout();
    // Network loss and disconnect: everything back to nothing.
    void ResetAlarmState();

    // Setup and motion events; the locked combination refuses them.
    bool Locked() const { return deviceType == devicetype::kQuadA && quadDeviceMode == quadmode::kSequential; }
    long StartMDSetup(bool connectedStream, int mediaType);
    void StopMDSetup();
    long EnableMotionDetection();
    void DisableMotionDetection();
    unsigned long EnableMotionSetting(bool on);

    // The player's motion callback: the notices to post (kUser+20/21 for PIR,
    // +4 motion start, +5 motion end). `id` is the control's ID.
    std::vector<MotionNotice> OnMotion(int id, uint32_t regionBits, int pir, bool pirEventsOn, bool disconnecting);

    const MotionRegion& Region(int number) const { return regions[(number - 1) & 3]; }
    MotionRegion& EditRegion(int number) { return regions[(number - 1) & 3]; }
    // The mouse moved or resized a region: its edit rectangle (what
    // GetMotionSetting reports) and its grab boxes follow.
    void EditedByMouse(int number, const AreaRect& edited);
    bool SetupMode() const { return setupMode; }
    bool RegionEditing() const { return regionEditing; }
    bool RegionActive(int number) const { return regionActive[(number - 1) & 3] != 0; }
    bool AnyRegionActive() const { return regionActive[0] || regionActive[1] || regionActive[2] || regionActive[3]; }
    bool PirActive() const { return pirActive != 0; }
    bool MotionEventsOn() const { return motionEventsOn; }

private:
    int MapNumber(int number) const;
    void ComputeWindowRect(int number, int x, int y, int w, int h);
    static void PlaceBoxes(MotionRegion& region, const AreaRect& r);
    AreaRect DrawnPicture() const;
    bool SingleRegion() const;
    bool QuadServer() const { return deviceType == devicetype::kQuadA || deviceType == devicetype::kQuadB; }

    MotionLayout& layout;
    int deviceType = 0, quadDeviceMode = quadmode::kSingle;
    int motionRegionCount = 3;
    MotionRegion regions[4];
    int axisRegion[4][4] = {};
    int pictureWidth = 0, pictureHeight = 0;
    int refWidth = 10, refHeight = 10;
    bool setupMode = false, motionEventsLast = false;
    // The drawing thread tests these while the window thread switches them.
    std::atomic<bool> regionEditing{false}, motionEventsOn{false};
    int regionActive[4] = {}, regionEnabledCopy[4] = {};
    int pirActive = 0;
};

}  // namespace viewer
