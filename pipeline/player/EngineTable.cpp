// Binds the player's engine table to the adapters of the engine library, with
// the same handle checks as the exported X* functions.
#include "pipeline/player/EngineTable.h"

#include "engine/BasADPObject.h"
#include "engine/XFactory.h"

namespace pipeline::player {
namespace {

// Gives the player plain functions over an engine adapter that it holds as an opaque handle. Load
// puts their addresses in the table, Create hands out the handle the others take, and each of
// those goes through Guarded, which turns a null handle or an exception into a neutral result. The
// handle is cast straight back to CBasADPObject, so it must be the pointer Create returned.
engine::CBasADPObject* Adapter(void* handle) { return static_cast<engine::CBasADPObject*>(handle); }

// The neutral value also fixes Result, so calls that have nothing to return pass 0 and end their
// lambda with a dummy 0.
template <class Result, class Call>
Result Guarded(void* handle, Result neutral, Call&& call) {
    if (!handle) return neutral;
    try {
        return call(Adapter(handle));
    } catch (...) {
        return neutral;
    }
}

void* Create(int version, int mediaType, int relayFlag) {
    return engine::CreateAdapter(version, mediaType, relayFlag);
}
void SetMediaConfig4(void* h, const media::MediaConfig* config) {
    Guarded(h, 0, [&](engine::CBasADPObject* a) { a->XSetMediaConfig4(config); return 0; });
}
bool Connect(void* h) { return Guarded(h, false, [](engine::CBasADPObject* a) { return a->XConnect(); }); }
bool StartStreaming(void* h) {
    return Guarded(h, false, [](engine::CBasADPObject* a) { return a->XStartStreaming(); });
}
void StopStreaming(void* h) {
    Guarded(h, 0, [](engine::CBasADPObject* a) { a->XStopStreaming(); return 0; });
}
int GetXSession(void* h) { return Guarded(h, 0, [](engine::CBasADPObject* a) { return a->XGetXSession(); }); }
int GetNextFrame2(void* h, int* type, media::FrameHeader** frame, int* capacity) {
    return Guarded(h, 0, [&](engine::CBasADPObject* a) { return a->XGetNextFrame2(type, frame, capacity); });
}
void Disconnect(void* h) {
    Guarded(h, 0, [](engine::CBasADPObject* a) { a->XDisconnect(); return 0; });
}
void Exit(void* h) {
    // A handle already deleted still passes the null check, so the caller must drop it after this
    // call.
    Guarded(h, 0, [](engine::CBasADPObject* a) { delete a; return 0; });
}

}  // namespace

int EngineTable::Load() {
    // An entry not assigned below ends up null instead of keeping an earlier binding.
    Unbind();
    XCreate = Create;
    XSetMediaConfig4 = SetMediaConfig4;
    XConnect = Connect;
    XStartStreaming = StartStreaming;
    XStopStreaming = StopStreaming;
    XGetXSession = GetXSession;
    XGetNextFrame2 = GetNextFrame2;
    XDisconnect = Disconnect;
    XExit = Exit;
    return 1;
}

}  // namespace pipeline::player
