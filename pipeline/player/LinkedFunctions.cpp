// The player's functions for a program without the viewer library's exports,
// and the choice between those and the exports.
#include "pipeline/player/LinkedFunctions.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "engine/BasADPObject.h"
#include "engine/XFactory.h"
#include "pipeline/render/DGDIADP.h"
#include "platform/Host.h"

namespace pipeline::player {
namespace {

// A null handle does nothing and gives the neutral result; nothing thrown
// inside leaves the call, as with the exports.
template <class Object, class Result, class Call>
Result Guarded(void* handle, Result neutral, Call&& call) {
    // Object has to be named by the caller, since a void pointer carries no type to deduce it
    // from. The cast below is right only if the handle was made from a pointer to that same
    // Object.
    if (!handle) return neutral;
    try {
        return call(static_cast<Object*>(handle));
    } catch (...) {
        return neutral;
    }
}

using engine::CBasADPObject;
using render::CBasDADP;

// Fixes the object type for the engine handles, so the functions below cannot pick the wrong one.
template <class Result, class Call>
Result Engine(void* h, Result neutral, Call&& call) {
    return Guarded<CBasADPObject>(h, neutral, call);
}
template <class Call>
void Draw(void* h, Call&& call) {
    // Drawing calls give no result, so this lambda supplies the 0 that Guarded returns. The inner
    // call can take a reference because null has already been turned away.
    Guarded<CBasDADP>(h, 0, [&](CBasDADP* r) {
        call(*r);
        return 0;
    });
}

// Makes the handle the engine functions below take; the caller ends it through Exit.
void* Create(int version, int mediaType, int relayFlag) {
    return engine::CreateAdapter(version, mediaType, relayFlag);
}
void SetMediaConfig4(void* h, const media::MediaConfig* config) {
    Engine(h, 0, [&](CBasADPObject* a) { a->XSetMediaConfig4(config); return 0; });
}
bool Connect(void* h) { return Engine(h, false, [](CBasADPObject* a) { return a->XConnect(); }); }
bool StartStreaming(void* h) { return Engine(h, false, [](CBasADPObject* a) { return a->XStartStreaming(); }); }
void StopStreaming(void* h) {
    Engine(h, 0, [](CBasADPObject* a) { a->XStopStreaming(); return 0; });
}
int GetXSession(void* h) { return Engine(h, 0, [](CBasADPObject* a) { return a->XGetXSession(); }); }
// A null handle or an exception gives 0, and nothing at this level writes to the three outputs in
// that case.
int GetNextFrame2(void* h, int* type, media::FrameHeader** frame, int* capacity) {
    return Engine(h, 0, [&](CBasADPObject* a) { return a->XGetNextFrame2(type, frame, capacity); });
}
void Disconnect(void* h) {
    Engine(h, 0, [](CBasADPObject* a) { a->XDisconnect(); return 0; });
}
// The null check covers an adapter that was never made, not one already deleted, so a handle gets
// one Exit and no calls after it.
void Exit(void* h) {
    Engine(h, 0, [](CBasADPObject* a) { delete a; return 0; });
}

// Mode 0 is the only one that yields a renderer; any other mode, or an exception while building
// it, gives null.
DHandle CreateRenderer(int mode) {
    if (mode != 0) return nullptr;
    try {
        // Converted to the base before it becomes a handle, because Draw and ExitRenderer cast the
        // handle back to CBasDADP. Storing the derived pointer would be wrong if the base did not
        // lie at the start of the object.
        return static_cast<CBasDADP*>(new render::CDGDIADP());
    } catch (...) {
        return nullptr;
    }
}
// Needs no null check, since deleting a null pointer does nothing.
void ExitRenderer(DHandle h) { delete static_cast<CBasDADP*>(h); }
void SetStretchMode(DHandle h, int on) {
    // Only the low eight bits of the flag get through: 1 stays 1, while 256 would arrive as 0.
    Draw(h, [&](CBasDADP& r) { r.SetStretchMode(static_cast<uint8_t>(on)); });
}
void SetRenderInfo(DHandle h, const RenderTarget* target) {
    Draw(h, [&](CBasDADP& r) { r.SetRenderInfo(target); });
}
void Render3(DHandle h, const BitmapInfoHeader* info, const void* bits, int x, int y, int width, int height) {
    Draw(h, [&](CBasDADP& r) { r.DrawDibPart(0, info, bits, x, y, width, height); });
}
void Render5(DHandle h, const BitmapInfoHeader* info, const void* bits, int x, int y, int width, int height,
             const BitmapInfoHeader* pipInfo, const void* pipBits, int pipX, int pipY, int pipWidth, int pipHeight,
             int count1, const RenderPoint* points1, int count2, const RenderPoint* points2, int count3,
             const RenderPoint* points3, int count4, const RenderPoint* points4) {
    // Pairs each count with its points. The array lives only until this function returns, and the
    // points themselves remain the caller's.
    const render::Outline outlines[4] = {{count1, points1}, {count2, points2}, {count3, points3}, {count4, points4}};
    Draw(h, [&](CBasDADP& r) {
        r.DrawDibPartPipOutlines(0, info, bits, x, y, width, height, pipInfo, pipBits, pipX, pipY, pipWidth, pipHeight,
                                 outlines);
    });
}
void FillRect(DHandle h, int a, int b, int c, int d) {
    Draw(h, [&](CBasDADP& r) { r.Fill(0, a, b, c, d); });
}
void FillRect2(DHandle h, int a, int b, int c, int d, int x, int y, int width, int height) {
    Draw(h, [&](CBasDADP& r) { r.FillWithFrame(0, a, b, c, d, x, y, width, height); });
}
void RegisterAfterBitblt(DHandle h, AfterBitbltCallback callback, void* user) {
    Draw(h, [&](CBasDADP& r) { r.RegisterAfterBitblt(callback, user); });
}
void SetImageUpToDown(DHandle h, int on) {
    Draw(h, [&](CBasDADP& r) { r.SetFlipVertical(static_cast<uint8_t>(on)); });
}
void SetImageLeftToRight(DHandle h, int on) {
    Draw(h, [&](CBasDADP& r) { r.SetFlipHorizontal(static_cast<uint8_t>(on)); });
}

// The entries the player calls, each checked against the export's type.
struct LinkedRow {
    const char* name;
    // Untyped because the signatures differ; the type is checked before it is erased, and the
    // table's own row casts it back.
    void* function;
};
template <class Export, class Linked>
void* Checked(Linked linked) {
    // Export is the declared type of the real export, so a changed parameter or return type stops
    // the build here instead of leading to a call through a mismatched pointer.
    static_assert(std::is_same_v<Export, Linked>, "the linked function has the export's type");
    return reinterpret_cast<void*>(linked);
}
// The export is only named, never linked: a static program has none.
#define LINKED(name, linked) {#name, Checked<decltype(&::name)>(&linked)}

// A table entry with no row here, such as XInit or DRender, becomes null when bound through
// LinkedFunction.
const LinkedRow kLinked[] = {
    LINKED(XCreate, Create),
    LINKED(XSetMediaConfig4, SetMediaConfig4),
    LINKED(XConnect, Connect),
    LINKED(XStartStreaming, StartStreaming),
    LINKED(XStopStreaming, StopStreaming),
    LINKED(XGetXSession, GetXSession),
    LINKED(XGetNextFrame2, GetNextFrame2),
    LINKED(XDisconnect, Disconnect),
    LINKED(XExit, Exit),
    LINKED(DCreate, CreateRenderer),
    LINKED(DExit, ExitRenderer),
    LINKED(DSetStretchMode, SetStretchMode),
    LINKED(DSetRenderInfo, SetRenderInfo),
    LINKED(DRender3, Render3),
    LINKED(DRender5, Render5),
    LINKED(DRenderFillRect, FillRect),
    LINKED(DRenderFillRect2, FillRect2),
    LINKED(DRegisterAfterBitbltCB, RegisterAfterBitblt),
    LINKED(DSetImageUpToDown, SetImageUpToDown),
    LINKED(DSetImageLeftToRight, SetImageLeftToRight),
};

#undef LINKED

// True when this code is part of the viewer library, whose exports the
// tables then bind.
bool InsideViewerLibrary() {
    // Worked out once, on the first call; C++ makes the initialisation of a local static safe
    // between threads.
    static const bool inside = [] {
        const std::string file = platform::FileHolding(reinterpret_cast<const void*>(&InsideViewerLibrary));
        const size_t slash = file.rfind('/');
        // A path of /opt/lib/libvidorna.so has its last slash at 8, so the text from 9 on is
        // compared. The whole file name must match: libvidorna.so.1 would not.
        return file.substr(slash == std::string::npos ? 0 : slash + 1) == render::kViewerModule;
    }();
    return inside;
}

}  // namespace

// Names are matched exactly, including case. The address comes back without its type, so it must
// be cast to the type of the export of that name before it is called.
void* LinkedFunction(const char* name) {
    if (!name) return nullptr;
    for (const auto& row : kLinked)
        if (std::strcmp(row.name, name) == 0) return row.function;
    return nullptr;
}

template <class Table>
int Bind(Table& table, render::FunctionLookup lookup) {
    // A lookup from the caller replaces the other sources entirely: a name it does not find stays
    // null and is not tried elsewhere. Without one, the library's exports are used inside the
    // viewer library and the linked functions everywhere else.
    if (lookup) return table.Load(lookup);
    return InsideViewerLibrary() ? table.Load() : table.Load(&LinkedFunction);
}

// Passes on the 1 from Load, which does not tell which entries were filled.
int BindPlayerTable(render::CNetworkSDKAdapter& table, render::FunctionLookup lookup) { return Bind(table, lookup); }
int BindPlayerTable(render::CDrawSDKAdapter& table, render::FunctionLookup lookup) { return Bind(table, lookup); }

}  // namespace pipeline::player
