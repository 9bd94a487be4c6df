// Binding the function tables by name to the viewer library's exports.
#include "pipeline/player/FunctionTables.h"

#include "platform/process/Host.h"

namespace render {

namespace {

// Fills two tables of function pointers by walking constant row lists, each row pairing an
// export's name with a small function that stores an address in the matching member. Load without
// arguments looks the names up in the viewer module, Load with a lookup asks that function, and
// Unbind walks the same rows with null. Since the rows drive all three, a member missing from its
// list is touched by none of them. Load returns 1 whether or not anything was found, so a caller
// must test the entries themselves.
#define ROW(Table, name) \
    {#name, [](Table& t, void* f) { t.name = reinterpret_cast<decltype(t.name)>(f); }}

// ROW makes the string and the member from one identifier, so the two cannot drift apart. The cast
// to the member's type is not checked against the symbol that was found.
constexpr TableRow<CNetworkSDKAdapter> kEngineRows[] = {
    ROW(CNetworkSDKAdapter, XInit),
    ROW(CNetworkSDKAdapter, XCreate),
    ROW(CNetworkSDKAdapter, XSetMediaConfig4),
    ROW(CNetworkSDKAdapter, XConnect),
    ROW(CNetworkSDKAdapter, XSetVideoConfig),
    ROW(CNetworkSDKAdapter, XGetVideoConfig),
    ROW(CNetworkSDKAdapter, XStartStreaming),
    ROW(CNetworkSDKAdapter, XStopStreaming),
    ROW(CNetworkSDKAdapter, XGetXSession),
    ROW(CNetworkSDKAdapter, XStop),
    ROW(CNetworkSDKAdapter, XGetNextFrame),
    ROW(CNetworkSDKAdapter, XGetNextFrame2),
    ROW(CNetworkSDKAdapter, XGetNextIFrame),
    ROW(CNetworkSDKAdapter, XGetNextIFrame2),
    ROW(CNetworkSDKAdapter, XGetPrevFrame),
    ROW(CNetworkSDKAdapter, XGetPrevFrame2),
    ROW(CNetworkSDKAdapter, XGetPrevIFrame),
    ROW(CNetworkSDKAdapter, XGetPrevIFrame2),
    ROW(CNetworkSDKAdapter, XSendData),
    ROW(CNetworkSDKAdapter, XDisconnect),
    ROW(CNetworkSDKAdapter, XSendCommand),
    ROW(CNetworkSDKAdapter, XExit),
    ROW(CNetworkSDKAdapter, XSetControlDataCallBack),
    ROW(CNetworkSDKAdapter, XSetMotionInfo),
    ROW(CNetworkSDKAdapter, XGetMotionInfo),
    ROW(CNetworkSDKAdapter, XGetBeginTime),
    ROW(CNetworkSDKAdapter, XGetEndTime),
    ROW(CNetworkSDKAdapter, XGetBeginTimeUTC),
    ROW(CNetworkSDKAdapter, XGetEndTimeUTC),
    ROW(CNetworkSDKAdapter, XSetCurrentTime),
    ROW(CNetworkSDKAdapter, XGetCurrentTime),
    ROW(CNetworkSDKAdapter, XSetCurrentTimeUTC),
    ROW(CNetworkSDKAdapter, XGetCurrentTimeUTC),
    ROW(CNetworkSDKAdapter, XGetRawFileInfo2),
    ROW(CNetworkSDKAdapter, XSetDebugMessageLevel),
    ROW(CNetworkSDKAdapter, XGetVersion),
    ROW(CNetworkSDKAdapter, XGetSessionID),
    ROW(CNetworkSDKAdapter, XSetEngineConfig),
    ROW(CNetworkSDKAdapter, XSetEngineConfig2),
    ROW(CNetworkSDKAdapter, XStartTransferStreamingEngineData),
    ROW(CNetworkSDKAdapter, XSetVideoTransformConfig),
};

// The lambdas capture nothing and so convert to the plain function pointer in TableRow, which lets
// the list be a compile-time constant. A new renderer entry needs both a member in the class and a
// row here.
constexpr TableRow<CDrawSDKAdapter> kRendererRows[] = {
    ROW(CDrawSDKAdapter, DGetVersion),
    ROW(CDrawSDKAdapter, DInit),
    ROW(CDrawSDKAdapter, DCreate),
    ROW(CDrawSDKAdapter, DEnableFullScreen),
    ROW(CDrawSDKAdapter, DSetStretchMode),
    ROW(CDrawSDKAdapter, DNotifyFullScreenWindow),
    ROW(CDrawSDKAdapter, DSetRenderInfo),
    ROW(CDrawSDKAdapter, DRender),
    ROW(CDrawSDKAdapter, DRender2),
    ROW(CDrawSDKAdapter, DRenderFillRect),
    ROW(CDrawSDKAdapter, DRenderFillRect2),
    ROW(CDrawSDKAdapter, DEPTZRender),
    ROW(CDrawSDKAdapter, DEPTZRender3),
    ROW(CDrawSDKAdapter, DRender3),
    ROW(CDrawSDKAdapter, DRegisterAfterBitbltCB),
    ROW(CDrawSDKAdapter, DSetImageLeftToRight),
    ROW(CDrawSDKAdapter, DSetImageUpToDown),
    ROW(CDrawSDKAdapter, DRender4),
    ROW(CDrawSDKAdapter, DExit),
    ROW(CDrawSDKAdapter, DRender5),
};

#undef ROW

// Clears every entry, then sets each one the module exports.
template <class Table, size_t N>
int Bind(Table& table, const TableRow<Table> (&rows)[N]) {
    // Clearing first means that a module that fails to load leaves nulls, not addresses from an
    // earlier binding.
    for (const auto& row : rows) row.assign(table, nullptr);
    // Already loaded (inside the viewer library itself, or by the host), the
    // module is found by its name and not loaded twice.
    platform::SharedLibrary module;
    // A module that cannot be loaded is not reported: the result is still 1, with every listed
    // entry null.
    if (!module.Load(kViewerModule)) return 1;
    for (const auto& row : rows) row.assign(table, module.Symbol(row.name));
    return 1;
}

template <class Table, size_t N>
int BindFrom(Table& table, const TableRow<Table> (&rows)[N], FunctionLookup lookup) {
    // Each row is assigned in this one pass, so no clearing pass is needed; a null lookup nulls
    // every listed entry.
    for (const auto& row : rows) row.assign(table, lookup ? lookup(row.name) : nullptr);
    return 1;
}

}  // namespace

int CNetworkSDKAdapter::Load() { return Bind(*this, kEngineRows); }
int CNetworkSDKAdapter::Load(FunctionLookup lookup) { return BindFrom(*this, kEngineRows, lookup); }
// The destructor runs this too. It drops the pointers only and unloads nothing.
void CNetworkSDKAdapter::Unbind() {
    for (const auto& row : kEngineRows) row.assign(*this, nullptr);
}

// Bound separately from the engine table, so either may be filled while the other is still null.
int CDrawSDKAdapter::Load() { return Bind(*this, kRendererRows); }
int CDrawSDKAdapter::Load(FunctionLookup lookup) { return BindFrom(*this, kRendererRows, lookup); }
void CDrawSDKAdapter::Unbind() {
    for (const auto& row : kRendererRows) row.assign(*this, nullptr);
}

// The span views a constant array with static storage, so it stays valid for as long as this code
// is loaded.
std::span<const TableRow<CNetworkSDKAdapter>> EngineTableRows() { return kEngineRows; }
std::span<const TableRow<CDrawSDKAdapter>> RendererTableRows() { return kRendererRows; }

}  // namespace render
