// The player's function tables: it calls the streaming functions and the
// renderer functions through these, bound by name to the exports of the
// viewer's own library (libvidorna.so). Names the library does not export
// stay null; so does everything while the library is not loaded. A program
// that links the layers statically has no such exports and binds the tables
// through a lookup of the functions it links instead.
#pragma once

#include <span>

#include "engine/XExports.h"
#include "pipeline/render/RenderExports.h"

namespace render {

// The module whose exports the tables bind.
inline constexpr const char* kViewerModule = "libvidorna.so";

// A function by its export name, or null.
using FunctionLookup = void* (*)(const char* name);

// The streaming engine's functions, in the table's order.
class CNetworkSDKAdapter {
public:
    virtual ~CNetworkSDKAdapter() { Unbind(); }
    int Load();                       // the viewer library's exports; always 1
    int Load(FunctionLookup lookup);  // every entry from `lookup`; always 1
    void Unbind();                    // every entry null

    decltype(&::XInit) XInit = nullptr;
    decltype(&::XCreate) XCreate = nullptr;
    decltype(&::XSetMediaConfig4) XSetMediaConfig4 = nullptr;
    decltype(&::XConnect) XConnect = nullptr;
    decltype(&::XSetVideoConfig) XSetVideoConfig = nullptr;
    decltype(&::XGetVideoConfig) XGetVideoConfig = nullptr;
    decltype(&::XStartStreaming) XStartStreaming = nullptr;
    decltype(&::XStopStreaming) XStopStreaming = nullptr;
    decltype(&::XGetXSession) XGetXSession = nullptr;
    decltype(&::XStop) XStop = nullptr;
    decltype(&::XGetNextFrame) XGetNextFrame = nullptr;
    decltype(&::XGetNextFrame2) XGetNextFrame2 = nullptr;
    decltype(&::XGetNextIFrame) XGetNextIFrame = nullptr;
    decltype(&::XGetNextIFrame2) XGetNextIFrame2 = nullptr;
    decltype(&::XGetPrevFrame) XGetPrevFrame = nullptr;
    decltype(&::XGetPrevFrame2) XGetPrevFrame2 = nullptr;
    decltype(&::XGetPrevIFrame) XGetPrevIFrame = nullptr;
    decltype(&::XGetPrevIFrame2) XGetPrevIFrame2 = nullptr;
    decltype(&::XSendData) XSendData = nullptr;
    decltype(&::XDisconnect) XDisconnect = nullptr;
    decltype(&::XSendCommand) XSendCommand = nullptr;
    decltype(&::XExit) XExit = nullptr;
    decltype(&::XSetControlDataCallBack) XSetControlDataCallBack = nullptr;
    decltype(&::XSetMotionInfo) XSetMotionInfo = nullptr;
    decltype(&::XGetMotionInfo) XGetMotionInfo = nullptr;
    decltype(&::XGetBeginTime) XGetBeginTime = nullptr;
    decltype(&::XGetEndTime) XGetEndTime = nullptr;
    decltype(&::XGetBeginTimeUTC) XGetBeginTimeUTC = nullptr;
    decltype(&::XGetEndTimeUTC) XGetEndTimeUTC = nullptr;
    decltype(&::XSetCurrentTime) XSetCurrentTime = nullptr;
    decltype(&::XGetCurrentTime) XGetCurrentTime = nullptr;
    decltype(&::XSetCurrentTimeUTC) XSetCurrentTimeUTC = nullptr;
    decltype(&::XGetCurrentTimeUTC) XGetCurrentTimeUTC = nullptr;
    decltype(&::XGetRawFileInfo2) XGetRawFileInfo2 = nullptr;
    // The viewer exports neither of these two; they stay null.
    void (*XSetDebugMessageLevel)(int level) = nullptr;
    int (*XGetVersion)() = nullptr;
    decltype(&::XGetSessionID) XGetSessionID = nullptr;
    decltype(&::XSetEngineConfig) XSetEngineConfig = nullptr;
    decltype(&::XSetEngineConfig2) XSetEngineConfig2 = nullptr;
    decltype(&::XStartTransferStreamingEngineData) XStartTransferStreamingEngineData = nullptr;
    decltype(&::XSetVideoTransformConfig) XSetVideoTransformConfig = nullptr;
};

// The recorder's table: the player never binds it.
class CFileSDKAdapter {
public:
    virtual ~CFileSDKAdapter() = default;
    void* entries[7] = {};
};

// The renderer's functions, in the table's order.
class CDrawSDKAdapter {
public:
    virtual ~CDrawSDKAdapter() { Unbind(); }
    int Load();                       // the viewer library's exports; always 1
    int Load(FunctionLookup lookup);  // every entry from `lookup`; always 1
    void Unbind();                    // every entry null

    decltype(&::DGetVersion) DGetVersion = nullptr;
    decltype(&::DInit) DInit = nullptr;
    decltype(&::DCreate) DCreate = nullptr;
    decltype(&::DEnableFullScreen) DEnableFullScreen = nullptr;
    decltype(&::DSetStretchMode) DSetStretchMode = nullptr;
    decltype(&::DNotifyFullScreenWindow) DNotifyFullScreenWindow = nullptr;
    decltype(&::DSetRenderInfo) DSetRenderInfo = nullptr;
    decltype(&::DRender) DRender = nullptr;
    decltype(&::DRender2) DRender2 = nullptr;
    decltype(&::DRenderFillRect) DRenderFillRect = nullptr;
    decltype(&::DRenderFillRect2) DRenderFillRect2 = nullptr;
    decltype(&::DEPTZRender) DEPTZRender = nullptr;
    decltype(&::DEPTZRender3) DEPTZRender3 = nullptr;
    decltype(&::DRender3) DRender3 = nullptr;
    decltype(&::DRegisterAfterBitbltCB) DRegisterAfterBitbltCB = nullptr;
    decltype(&::DSetImageLeftToRight) DSetImageLeftToRight = nullptr;
    decltype(&::DSetImageUpToDown) DSetImageUpToDown = nullptr;
    decltype(&::DRender4) DRender4 = nullptr;
    decltype(&::DExit) DExit = nullptr;
    decltype(&::DRender5) DRender5 = nullptr;
};

// One row per entry: its export name and where it goes (tests read them).
template <class Table>
struct TableRow {
    const char* name;
    void (*assign)(Table& table, void* function);
};
std::span<const TableRow<CNetworkSDKAdapter>> EngineTableRows();
std::span<const TableRow<CDrawSDKAdapter>> RendererTableRows();

}  // namespace render
