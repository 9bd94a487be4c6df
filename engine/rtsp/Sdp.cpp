// Session descriptions (see Sdp.h).
#include "engine/rtsp/Sdp.h"

#include <optional>

#include "base/Codec.h"
#include "base/Text.h"

namespace engine {

namespace {

// Reads a session description into track records and decodes the configuration texts they hold.
// ParseSdp walks the lines once, noting where each "m=" section starts and keeping the session's
// own time range and address. It then hands each section to ParseSdpSection, which passes every
// line to the parser for its prefix. The "m=" line must come first, since its payload type decides
// which rtpmap and fmtp lines count. A line parser that returns false costs the whole section;
// those returning void just leave out what they cannot read.
constexpr size_t kMaxControl = 1023;
// Applies to the config and sprop-parameter-sets values separately; a longer one makes ParseFmtp
// refuse the section.
constexpr size_t kMaxFmtpValue = 4095;

// max must fit an int for the cast to keep the value; the largest limit used here is 10000000.
std::optional<int> Number(std::string_view text, uint64_t max) {
    std::optional<uint64_t> n = base::ParseDecimal(base::Trim(text), max);
    if (!n) return std::nullopt;
    return static_cast<int>(*n);
}

// Types 0, 8 and 26 have fixed meanings in the RTP audio/video profile. 111 lies in the dynamic
// range and is taken here as 16-bit PCM. Other types stay kCodecNone until an rtpmap line names a
// known encoding.
int CodecOfPayloadType(int payloadType) {
    switch (payloadType) {
        case 0: return kCodecPcmu;
        case 8: return kCodecPcma;
        case 26: return kCodecJpeg;
        case 111: return kCodecPcm16;
        default: return kCodecNone;
    }
}

int CodecOfName(std::string_view name) {
    static constexpr struct {
        std::string_view name;
        int codec;
    } kNames[] = {
        {"MP4V-ES", kCodecMpeg4}, {"H264", kCodecH264},       {"PCMA", kCodecPcma},
        {"PCMU", kCodecPcmu},     {"G726-24", kCodecG726_24}, {"G726-32", kCodecG726_32},
        {"JPEG", kCodecJpeg},
    };
    for (const auto& row : kNames)
        if (base::EqualsNoCase(row.name, name)) return row.codec;
    // kCodecNone tells ParseRtpmap to keep the codec found from the payload type.
    return kCodecNone;
}

// The example below gives a video track with port 0, transport 1 and payload type 96, and no codec
// yet. Port 0 is accepted.
bool ParseMedia(std::string_view line, SdpTrack& track) {
    // "video 0 RTP/AVP 96"
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view media = line.substr(0, space);
    if (media == "video") track.kind = kTrackVideo;
    else if (media == "audio") track.kind = kTrackAudio;
    else return false;
    std::string_view rest = line.substr(space + 1);
    space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view port = rest.substr(0, space);
    // "49170/2" gives port 49170 and a count of 2; without a slash portCount stays 0.
    size_t slash = port.find('/');
    std::optional<int> portNumber = Number(port.substr(0, slash), 65535);
    if (!portNumber) return false;
    track.mediaPort = *portNumber;
    if (slash != std::string_view::npos) {
        std::optional<int> count = Number(port.substr(slash + 1), 65535);
        if (!count) return false;
        track.portCount = *count;
    }
    rest = rest.substr(space + 1);
    space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    std::string_view transport = rest.substr(0, space);
    // Only the beginning is compared, so "RTP/AVP/TCP" passes too. substr shortens itself on a
    // shorter text instead of failing.
    if (transport.substr(0, 7) == "RTP/AVP") track.mediaTransport = 1;
    else if (transport.substr(0, 3) == "udp") track.mediaTransport = 2;
    else return false;
    // The first format is the one used.
    std::string_view format = rest.substr(space + 1);
    // With "0 8 96" the track gets type 0, and rtpmap and fmtp lines for 8 and 96 are passed over
    // later.
    std::optional<int> payloadType = Number(format.substr(0, format.find(' ')), 127);
    if (!payloadType) return false;
    track.payloadType = *payloadType;
    track.codec = CodecOfPayloadType(*payloadType);
    return true;
}

bool ParseConnection(std::string_view line, SdpTrack& track) {
    // "IN IP4 224.2.1.1/127/3"
    if (line.substr(0, 3) != "IN ") return false;
    std::string_view rest = line.substr(3);
    if (rest.substr(0, 4) == "IP4 ") track.addressType = 1;
    else if (rest.substr(0, 4) == "IP6 ") track.addressType = 2;
    else return false;
    std::string_view address = base::Trim(rest.substr(4));
    address = address.substr(0, address.find('/'));
    if (address.size() > 63) return false;
    track.connectionAddress = std::string(address);
    return true;
}

// For a track of type 96 the example below sets the name "H264", the clock rate 90000 and the
// H.264 codec.
void ParseRtpmap(std::string_view line, SdpTrack& track) {
    // "96 H264/90000"
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return;
    std::optional<int> payloadType = Number(line.substr(0, space), 127);
    // An rtpmap of another format than the one used says nothing of the track.
    if (!payloadType || (track.payloadType >= 0 && *payloadType != track.payloadType)) return;
    std::string_view encoding = base::Trim(line.substr(space + 1));
    size_t slash = encoding.find('/');
    std::string_view name = encoding.substr(0, slash);
    if (name.size() > 31) return;
    track.encodingName = std::string(name);
    if (slash != std::string_view::npos) {
        std::string_view clock = encoding.substr(slash + 1);
        // Reads only up to a second slash, so "PCMA/8000/1" gives 8000 and the channel count is
        // ignored. An unreadable rate leaves clockRate unchanged.
        if (std::optional<int> rate = Number(clock.substr(0, clock.find('/')), 10000000)) track.clockRate = *rate;
    }
    int codec = CodecOfName(name);
    // For types 26 and 111 the number outranks whatever name the line gives.
    if (*payloadType == 26) codec = kCodecJpeg;
    if (*payloadType == 111) codec = kCodecPcm16;
    // Dynamic payload types are known by their name; L16 only as type 111.
    if (codec != kCodecNone) track.codec = codec;
}

// Unlike a Transport parameter, a value here runs to the ';' alone, because sprop-parameter-sets
// separates its sets with commas.
std::string_view FmtpParam(std::string_view params, std::string_view name) {
    size_t at = 0;
    for (;;) {
        at = base::FindNoCase(params, name, at);
        if (at == std::string_view::npos) return {};
        // The name must start a parameter; a match in the middle of a longer name is stepped over.
        if (at == 0 || params[at - 1] == ';' || params[at - 1] == ' ') break;
        at += name.size();
    }
    std::string_view value = params.substr(at + name.size());
    return base::Trim(value.substr(0, value.find(';')));
}

bool ParseFmtp(std::string_view line, SdpTrack& track) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return true;
    std::optional<int> payloadType = Number(line.substr(0, space), 127);
    // True means "nothing wrong", not "values taken": a line for another format must not cost the
    // section.
    if (!payloadType || (track.payloadType >= 0 && *payloadType != track.payloadType)) return true;
    std::string_view params = line.substr(space + 1);
    std::string_view config = FmtpParam(params, "config=");
    std::string_view sprop = FmtpParam(params, "sprop-parameter-sets=");
    if (config.size() > kMaxFmtpValue || sprop.size() > kMaxFmtpValue) return false;
    // Both values are replaced together, so a later fmtp line for the same format clears a value
    // that it does not name.
    track.config = std::string(config);
    track.spropParameterSets = std::string(sprop);
    return true;
}

// False makes ParseSdpSection drop the section, so a track never keeps a control text that was
// refused.
bool ParseControl(std::string_view value, SdpTrack& track) {
    value = base::Trim(value);
    if (value.empty() || value.size() > kMaxControl) return false;
    for (char c : value)
        if (static_cast<unsigned char>(c) <= 0x20) return false;  // it goes into a request line
    track.control = std::string(value);
    return true;
}

// Width and height are set together or not at all. "1280,720" gives 1280 by 720, and text behind a
// second comma is ignored.
void ParseDimensions(std::string_view value, SdpTrack& track) {
    size_t comma = value.find(',');
    std::optional<int> width = Number(value.substr(0, comma), 65535);
    if (!width || comma == std::string_view::npos) return;
    std::string_view rest = value.substr(comma + 1);
    std::optional<int> height = Number(rest.substr(0, rest.find(',')), 65535);
    if (!height) return;
    track.width = *width;
    track.height = *height;
}

template <class Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
    while (!text.empty()) {
        size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        if (!visit(line)) return;
        if (end == std::string_view::npos) return;
        // CR and LF each end a line, so CRLF yields an extra empty line, which matches no prefix
        // and does no harm.
        text = text.substr(end + 1);
    }
}

}  // namespace

bool ParseSdpSection(std::string_view section, SdpTrack& track) {
    track = SdpTrack{};
    bool ok = true;
    bool first = true;
    ForEachLine(section, [&](std::string_view line) {
        // A NUL ends the line early, which keeps it out of the stored texts.
        if (line.find('\0') != std::string_view::npos) line = line.substr(0, line.find('\0'));
        if (first) {
            first = false;
            // "return ok = false" does two things: it records the failure and tells ForEachLine to
            // stop.
            if (line.substr(0, 2) != "m=" || !ParseMedia(line.substr(2), track)) return ok = false;
            return true;
        }
        if (line.substr(0, 2) == "c=") {
            if (!ParseConnection(line.substr(2), track)) return ok = false;
        } else if (line.substr(0, 9) == "a=rtpmap:") {
            ParseRtpmap(line.substr(9), track);
        } else if (line.substr(0, 7) == "a=fmtp:") {
            if (!ParseFmtp(line.substr(7), track)) return ok = false;
        } else if (line.substr(0, 10) == "a=control:") {
            if (!ParseControl(line.substr(10), track)) return ok = false;
        } else if (line.substr(0, 15) == "a=x-dimensions:") {
            ParseDimensions(line.substr(15), track);
        }
        return true;
    });
    // first is still true when the section had no line at all, which also counts as a failure.
    return ok && !first;
}

SdpDescription ParseSdp(std::string_view sdp) {
    SdpDescription out;
    std::string sessionAddress;
    int sessionAddressType = 0;
    // Section starts: offsets of lines that begin with "m=".
    std::vector<size_t> starts;
    size_t lineStart = 0;
    // Turns false at the first "m=" line; from then on t= and c= lines no longer touch the
    // session's values.
    bool inSession = true;
    while (lineStart < sdp.size()) {
        size_t end = sdp.find_first_of("\r\n", lineStart);
        if (end == std::string_view::npos) end = sdp.size();
        std::string_view line = sdp.substr(lineStart, end - lineStart);
        if (line.substr(0, 2) == "m=") {
            starts.push_back(lineStart);
            inSession = false;
        } else if (inSession && line.substr(0, 2) == "t=") {
            std::string_view times = base::Trim(line.substr(2));
            size_t space = times.find(' ');
            if (space != std::string_view::npos) {
                // The INT64_MAX limit lets the difference fit an int64_t. "t=100 160" gives 60,
                // while "t=0 0" leaves the duration 0.
                auto start = base::ParseDecimal(times.substr(0, space), INT64_MAX);
                auto stop = base::ParseDecimal(base::Trim(times.substr(space + 1)), INT64_MAX);
                if (start && stop && *stop > *start) out.rangeDuration = static_cast<int64_t>(*stop - *start);
            }
        } else if (inSession && line.substr(0, 2) == "c=") {
            // ParseConnection can set the address type and still fail on the address, so it writes
            // to a scratch track and the pair is copied only on success.
            SdpTrack scratch;
            if (ParseConnection(line.substr(2), scratch)) {
                sessionAddress = scratch.connectionAddress;
                sessionAddressType = scratch.addressType;
            }
        }
        lineStart = end + 1;
    }
    // The limit counts accepted tracks, so skipped sections do not use it up.
    for (size_t i = 0; i < starts.size() && out.tracks.size() < kMaxSdpTracks; ++i) {
        // A section reaches up to the next "m=" line, the last one to the end of the text.
        size_t end = i + 1 < starts.size() ? starts[i + 1] : sdp.size();
        SdpTrack track;
        if (!ParseSdpSection(sdp.substr(starts[i], end - starts[i]), track)) continue;
        // A session-level c= line serves every section that has none.
        if (track.addressType == 0 && sessionAddressType != 0) {
            track.addressType = sessionAddressType;
            track.connectionAddress = sessionAddress;
        }
        out.tracks.push_back(std::move(track));
    }
    return out;
}

std::string DecodeParameterSets(std::string_view sprop) {
    std::string out;
    while (!sprop.empty()) {
        size_t comma = sprop.find(',');
        std::string_view part = base::Trim(sprop.substr(0, comma));
        // A part that does not decode, or decodes to nothing, is left out without its start code,
        // and the others are kept. "Z0IA,aM4=" gives 00 00 00 01 67 42 00 followed by 00 00 00 01
        // 68 CE.
        if (std::optional<std::string> bytes = base::Base64Decode(part); bytes && !bytes->empty()) {
            // The length is given because the literal starts with NUL bytes: without it append
            // would stop at the first and add nothing.
            out.append("\0\0\0\1", 4);
            out += *bytes;
        }
        if (comma == std::string_view::npos) break;
        sprop = sprop.substr(comma + 1);
    }
    return out;
}

std::string DecodeHexConfig(std::string_view hex) {
    std::string out;
    // Takes two digits at a time, so "000001B0" gives the four bytes 00 00 01 B0. The condition
    // drops a single digit left at the end.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        const std::optional<uint64_t> byte = base::ParseHex(hex.substr(i, 2), 0xFF);
        if (!byte) break;
        out.push_back(static_cast<char>(*byte));
    }
    return out;
}

}  // namespace engine
