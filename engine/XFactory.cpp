// XCreate's table from adapter family (with version and relay flag) to
// adapter class; the media types of each family come from the kinds table. A
// media type in no row gives null.
#include "engine/XFactory.h"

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
#include "engine/kinds/SourceKinds.h"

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

// An adapter family's row; its media types are the kinds table's rows of
// that family.
constexpr AdapterKind Row(kinds::Adapter adapter, const char* name, AdapterConstructor version1,
                          AdapterConstructor otherVersion) {
    AdapterKind kind{{}, name, version1, otherVersion};
    int i = 0;
    for (const kinds::SourceKind& source : kinds::kSourceKinds)
        if (source.adapter == adapter) kind.mediaTypes[i++] = source.mediaType;
    return kind;
}

// A family whose class does not depend on the version.
constexpr AdapterKind Row(kinds::Adapter adapter, const char* name, AdapterConstructor any) {
    return Row(adapter, name, any, any);
}

using enum kinds::Adapter;

constexpr AdapterKind kAdapterKinds[] = {
    Row(kVendorTcp, "vendor TCP", Built<CTCP10ADP>("CTCP10ADP"), Built<CTCP20ADP>("CTCP20ADP")),
    Row(kMulticast, "multicast", Built<CMCST10ADP>("CMCST10ADP"), Built<CMCST20ADP>("CMCST20ADP")),
    Row(kRtpUdp, "RTSP over UDP or multicast", Built<CRTPADP>("CRTPADP")),
    Row(kRawFile, "RAW file", Built<CRAWADP>("CRAWADP")),
    Row(kRtpHttp, "RTSP tunnelled in HTTP", Built<CRTPHTTPADP>("CRTPHTTPADP")),
    Row(kHttpMultipart, "HTTP multipart", Built<CHTTPADP>("CHTTPADP")),
    Row(kRtpTcp, "RTSP interleaved on TCP", Built<CRTPTCPADP>("CRTPTCPADP")),
    Row(kMessageChannel, "server message channel", Built<CHTTPNVRMESSAGE>("CHTTPNVRMESSAGE")),
    Row(kFtpRawFile, "RAW file over FTP", Built<CFTPRAWADP>("CFTPRAWADP")),
    Row(kAviFile, "AVI file", Built<CAVIADP>("CAVIADP")),
    Row(kCameraControl, "camera control", Built<CCTRLADP>("CCTRLADP")),
    Row(kCameraAudioControl, "camera control with audio", Built<CAUDIOCTRLADP>("CAUDIOCTRLADP")),
    Row(kAudioUpload, "audio upload over HTTP", Built<CHTTPAUDIOADP>("CHTTPAUDIOADP")),
};

constexpr AdapterConstructor kRelayAdapter = Built<CSEADP>("CSEADP");

// A media type in two rows would make the later row unreachable, and every
// kind with an adapter of its own needs its family's row.
static_assert([] {
    for (size_t a = 0; a < std::size(kAdapterKinds); ++a)
        for (size_t b = a + 1; b < std::size(kAdapterKinds); ++b)
            for (int x : kAdapterKinds[a].mediaTypes)
                for (int y : kAdapterKinds[b].mediaTypes)
                    if (x != 0 && x == y) return false;
    size_t listed = 0, withAdapter = 0;
    for (const AdapterKind& row : kAdapterKinds)
        for (int type : row.mediaTypes) listed += type != 0;
    for (const kinds::SourceKind& source : kinds::kSourceKinds) withAdapter += source.adapter != kinds::Adapter::kNone;
    return listed == withAdapter;
}(), "every media type with an adapter belongs to one row");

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
