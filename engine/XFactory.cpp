// XCreate's table from media type (with version and relay flag) to adapter
// class. Source kinds whose adapters are not part of this library yet have a
// slot here that yields null until their class is wired in.
#include "engine/XFactory.h"

#include <new>

#include "engine/AUDIOCTRLADP.h"
#include "engine/CTRLADP.h"
#include "engine/HTTPADP.h"
#include "engine/HTTPAUDIOADP.h"
#include "engine/HTTPNVRMESSAGE.h"
#include "engine/RAWADP.h"

namespace engine {

namespace {

template <class Adapter>
CBasADPObject* Make() {
    try {
        return new (std::nothrow) Adapter();
    } catch (...) {
        return nullptr;
    }
}

// Slots for adapters that join later; each returns null until wired.
CBasADPObject* MakeRelayAdapter() { return nullptr; }           // CSEADP
CBasADPObject* MakeTcp10Adapter() { return nullptr; }           // CTCP10ADP
CBasADPObject* MakeTcp20Adapter() { return nullptr; }           // CTCP20ADP
CBasADPObject* MakeMulticast10Adapter() { return nullptr; }     // CMCST10ADP
CBasADPObject* MakeMulticast20Adapter() { return nullptr; }     // CMCST20ADP
CBasADPObject* MakeRtpAdapter() { return nullptr; }             // CRTPADP
CBasADPObject* MakeRtpHttpAdapter() { return nullptr; }         // CRTPHTTPADP
CBasADPObject* MakeRtpTcpAdapter() { return nullptr; }          // CRTPTCPADP
CBasADPObject* MakeFtpRawAdapter() { return nullptr; }          // CFTPRAWADP
CBasADPObject* MakeAviAdapter() { return nullptr; }             // CAVIADP

}  // namespace

CBasADPObject* CreateAdapter(int version, int mediaType, int relayFlag) {
    if (relayFlag != 0) return MakeRelayAdapter();
    switch (mediaType) {
        case 1: case 4: case 5:
            return version == 1 ? MakeTcp10Adapter() : MakeTcp20Adapter();
        case 2: case 6:
            return version == 1 ? MakeMulticast10Adapter() : MakeMulticast20Adapter();
        case 3: case 13: case 14:
            return MakeRtpAdapter();
        case 7:
            return Make<CRAWADP>();
        case 10: case 11:
            return MakeRtpHttpAdapter();
        case 12: case 17: case 18: case 23:
            return Make<CHTTPADP>();
        case 15: case 16:
            return MakeRtpTcpAdapter();
        case 20: case 110: case 111:
            return Make<CHTTPNVRMESSAGE>();
        case 21:
            return MakeFtpRawAdapter();
        case 60:
            return MakeAviAdapter();
        case 101:
            return Make<CCTRLADP>();
        case 102:
            return Make<CAUDIOCTRLADP>();
        case 103:
            return Make<CHTTPAUDIOADP>();
        default:
            return nullptr;
    }
}

}  // namespace engine
