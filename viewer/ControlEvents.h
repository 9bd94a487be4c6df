// The control's outgoing interface and the window messages that carry
// player notices to the window thread, where the events fire.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/window/Window.h"
#include "platform/com/Com.h"
#include "platform/com/Control.h"

namespace viewer {

enum EventId : platform::com::DISPID {
    kOnConnect = 1,
    kOnDisconnect = 2,
    kOnMDEventStart = 3,
    kOnMDEventEnd = 4,
    kOnMDSettingEx = 5,
    kOnPIREventStart = 6,
    kOnPIREventEnd = 7,
    kOnDIEventEx = 8,
    kOnSaveImage = 9,
    kOnTimeCode = 10,
    kOnMouseKeyDoubleClick = 11,
    kOnMouseKeyUp = 12,
    kOnMDSettingChange = 13,
    kOnNetworkLoss = 14,
    kOnConnectionRecovery = 15,
    kOnVideoLoss = 16,
    kOnVideoRecovery = 17,
    kOnPTZMove = 18,
    kOnMouseKeyDown = 19,
    kOnMouseKeyMove = 20,
    kOnFisheyeFocus = 21,
    kOnFisheyeSettingChange = 22,
    kOnMotionFocus = 23,
    kOnROICountChanged = 24,
    kOnROIMouseKeyUp = 25,
    kOnROIFocus = 26,
    kOnFisheyeToDigital = 27,
    kOnROINoFocus = 28,
};

// The 28 events of the control, as hosts see them by name (each row's
// comment gives the number of arguments the event carries).
inline constexpr platform::com::EventRow kControlEvents[] = {
    {kOnConnect, "OnConnect"},                            // 2
    {kOnDisconnect, "OnDisconnect"},                      // 2
    {kOnMDEventStart, "OnMDEventStart"},                  // 2
    {kOnMDEventEnd, "OnMDEventEnd"},                      // 1
    {kOnMDSettingEx, "OnMDSettingEx"},                    // 6
    {kOnPIREventStart, "OnPIREventStart"},                // 1
    {kOnPIREventEnd, "OnPIREventEnd"},                    // 1
    {kOnDIEventEx, "OnDIEventEx"},                        // 1
    {kOnSaveImage, "OnSaveImage"},                        // 4
    {kOnTimeCode, "OnTimeCode"},                          // 4
    {kOnMouseKeyDoubleClick, "OnMouseKeyDoubleClick"},    // 4
    {kOnMouseKeyUp, "OnMouseKeyUp"},                      // 4
    {kOnMDSettingChange, "OnMDSettingChange"},            // 2
    {kOnNetworkLoss, "OnNetworkLoss"},                    // 1
    {kOnConnectionRecovery, "OnConnectionRecovery"},      // 1
    {kOnVideoLoss, "OnVideoLoss"},                        // 1
    {kOnVideoRecovery, "OnVideoRecovery"},                // 1
    {kOnPTZMove, "OnPTZMove"},                            // 2
    {kOnMouseKeyDown, "OnMouseKeyDown"},                  // 4
    {kOnMouseKeyMove, "OnMouseKeyMove"},                  // 3
    {kOnFisheyeFocus, "OnFisheyeFocus"},                  // 5
    {kOnFisheyeSettingChange, "OnFisheyeSettingChange"},  // 1
    {kOnMotionFocus, "OnMotionFocus"},                    // 2
    {kOnROICountChanged, "OnROICountChanged"},            // 3
    {kOnROIMouseKeyUp, "OnROIMouseKeyUp"},                // 8
    {kOnROIFocus, "OnROIFocus"},                          // 6
    {kOnFisheyeToDigital, "OnFisheyeToDigital"},          // 4
    {kOnROINoFocus, "OnROINoFocus"},                      // 3
};

// The event's name, or empty for an id the control does not fire.
constexpr std::string_view EventName(platform::com::DISPID id) {
    return platform::com::EventNameOf(kControlEvents, id);
}

// Messages the control posts to its own window: the word parameter holds the
// control's ID in its low 16 bits and the event's value in its high 16 bits;
// the events get the two halves as their first two arguments.
namespace message {
using platform::msg::kUser;
constexpr uint32_t kConnectResult = kUser + 1;
constexpr uint32_t kConnectionRecovery = kUser + 2;
constexpr uint32_t kTimeCode = kUser + 3;
constexpr uint32_t kMotionStart = kUser + 4;
constexpr uint32_t kMotionEnd = kUser + 5;
constexpr uint32_t kNetworkLoss = kUser + 6;
constexpr uint32_t kVideoLoss = kUser + 9;
constexpr uint32_t kVideoRecovery = kUser + 10;
constexpr uint32_t kDisconnected = kUser + 14;
constexpr uint32_t kPirStart = kUser + 20;
constexpr uint32_t kPirEnd = kUser + 21;
constexpr uint32_t kDigitalInput = kUser + 23;
constexpr uint32_t kImageSaved = kUser + 24;
constexpr uint32_t kPtzMove = kUser + 25;
constexpr uint32_t kFillColour = kUser + 104;
constexpr uint32_t kFullScreenClosed = kUser + 105;
// A new picture size from the decode thread, laid out on the window thread.
constexpr uint32_t kPictureSize = kUser + 200;
// A digital zoom applied on a worker thread, reported to the page here.
constexpr uint32_t kFisheyeToDigital = kUser + 201;
// The picture-in-picture shown (1) or hidden (0) by the drawing thread.
constexpr uint32_t kPipSize = kUser + 202;
// An asynchronous disconnect ended: the idle title bar and video area are painted.
constexpr uint32_t kPaintIdle = kUser + 203;
// The disconnect worker stopped the player: the window thread ends the
// mouse modes and resets the picture's layout and motion state.
constexpr uint32_t kStreamEnded = kUser + 204;
// A digital zoom rectangle from the digital PTZ's move worker.
constexpr uint32_t kApplyZoom = kUser + 205;
}  // namespace message

}  // namespace viewer
