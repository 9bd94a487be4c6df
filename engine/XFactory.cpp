// XCreate's table from media type (with version and relay flag) to adapter
// class. A media type in no row gives null.
#include "engine/XFactory.h"

#include <initializer_list>
#include <iterator>
#include <new>

#include "engine/adapters/camera/AUDIOCTRLADP.h"
#include "engine/adapters/file/AVIADP.h"
#include "engine/adapters/camera/CTRLADP.h"
#include "engine/adapters/file/FTPRAWADP.h"
#include "engine/adapters/http/HTTPADP.h"
#include "engine/adapters/http/HTTPAUDIOADP.h"
#include "engine/adapters/http/HTTPNVRMESSAGE.h"
#include "engine/adapters/file/RAWADP.h"
#include "engine/adapters/QTCP10/TCP10ADP.h"
#include "engine/adapters/QTCP20/TCP20ADP.h"
#include "engine/adapters/multicast/MCSTADP.h"
#include "engine/adapters/relay/SEADP.h"
#include "engine/adapters/rtsp/RTPADP.h"
#include "engine/adapters/rtsp/RTPTCPADP.h"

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


template <class Adapter>
constexpr AdapterConstructor Built(const char* className) {
    return {className, &Make<Adapter>};
}

// A kind whose class does not depend on the version.
constexpr AdapterKind Row(std::initializer_list<int> types, const char* name, AdapterConstructor any) {
    AdapterKind kind{{}, name, any, any};
    int i = 0;
    for (int type : types) kind.mediaTypes[i++] = type;
    return kind;
}

constexpr AdapterKind Row(std::initializer_list<int> types, const char* name, AdapterConstructor version1,
                          AdapterConstructor otherVersion) {
    AdapterKind kind = Row(types, name, version1);
    kind.otherVersion = otherVersion;
    return kind;
}

constexpr AdapterKind kAdapterKinds[] = {
    Row({1, 4, 5}, "vendor TCP", Built<CTCP10ADP>("CTCP10ADP"), Built<CTCP20ADP>("CTCP20ADP")),
    Row({2, 6}, "multicast", Built<CMCST10ADP>("CMCST10ADP"), Built<CMCST20ADP>("CMCST20ADP")),
    Row({3, 13, 14}, "RTSP over UDP or multicast", Built<CRTPADP>("CRTPADP")),
    Row({7}, "RAW file", Built<CRAWADP>("CRAWADP")),
    Row({10, 11}, "RTSP tunnelled in HTTP", Built<CRTPHTTPADP>("CRTPHTTPADP")),
    Row({12, 17, 18, 23}, "HTTP multipart", Built<CHTTPADP>("CHTTPADP")),
    Row({15, 16}, "RTSP interleaved on TCP", Built<CRTPTCPADP>("CRTPTCPADP")),
    Row({20, 110, 111}, "server message channel", Built<CHTTPNVRMESSAGE>("CHTTPNVRMESSAGE")),
    Row({21}, "RAW file over FTP", Built<CFTPRAWADP>("CFTPRAWADP")),
    Row({60}, "AVI file", Built<CAVIADP>("CAVIADP")),
    Row({101}, "camera control", Built<CCTRLADP>("CCTRLADP")),
    Row({102}, "camera control with audio", Built<CAUDIOCTRLADP>("CAUDIOCTRLADP")),
    Row({103}, "audio upload over HTTP", Built<CHTTPAUDIOADP>("CHTTPAUDIOADP")),
};

constexpr AdapterConstructor kRelayAdapter = Built<CSEADP>("CSEADP");

// A media type in two rows would make the later row unreachable.
static_assert([] {
    for (size_t a = 0; a < std::size(kAdapterKinds); ++a)
        for (size_t b = a + 1; b < std::size(kAdapterKinds); ++b)
            for (int x : kAdapterKinds[a].mediaTypes)
                for (int y : kAdapterKinds[b].mediaTypes)
                    if (x != 0 && x == y) return false;
    return true;
}(), "every media type belongs to one row");

CBasADPObject* Construct(const AdapterConstructor& constructor) {
    return constructor.make ? constructor.make() : nullptr;
}

}  // namespace

std::span<const AdapterKind> AdapterKinds() { return kAdapterKinds; }

const AdapterConstructor& RelayAdapterConstructor() { return kRelayAdapter; }

CBasADPObject* CreateAdapter(int version, int mediaType, int relayFlag) {
    if (relayFlag != 0) return Construct(kRelayAdapter);
    if (mediaType == 0) return nullptr;  // the filler of unused slots
    for (const AdapterKind& kind : kAdapterKinds)
        for (int type : kind.mediaTypes)
            if (type == mediaType) return Construct(version == 1 ? kind.version1 : kind.otherVersion);
    return nullptr;
}

}  // namespace engine
