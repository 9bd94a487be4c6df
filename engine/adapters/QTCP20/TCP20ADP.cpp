// The vendor TCP 2.0 adapter (see TCP20ADP.h).
#include "engine/adapters/QTCP20/TCP20ADP.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/adapters/camera/AUDIOCTRLADP.h"
#include "engine/bitstream/BitstreamProbes.h"
#include "engine/kinds/SourceKinds.h"

namespace engine {

namespace {
// Runs a camera over two links: XConnect brings up the control link with its login and then the
// stream link, as the source kind asks, and XStartStreaming logs in on the stream. The session id
// from that login is kept until XStopStreaming and goes along with later commands. Frames come
// from the stream link, either copied into the caller's buffer or handed out in place. Commands
// take one of three routes: stream control over the stream link, settings as camera CGI requests,
// and the rest as packets on the control link.
struct SerialFormat {
    int code;
    const char* name;
};
// Two codes can stand for one format, so the table is searched by code and not indexed: 0x00 and
// 0x81 both give "8N1".
constexpr SerialFormat kSerialFormats[] = {
    {0x00, "8N1"}, {0x08, "8O1"}, {0x18, "8E1"}, {0x72, "7N2"}, {0x7A, "7O2"}, {0x76, "7E2"},
    {0x81, "8N1"}, {0x89, "8O1"}, {0x85, "8E1"}, {0x82, "8N2"}, {0x8A, "8O2"}, {0x86, "8E2"},
};
}  // namespace

const char* Tcp20SerialFormatName(int code) {
    for (const SerialFormat& row : kSerialFormats)
        if (row.code == code) return row.name;
    // An unknown code gives an empty string and not null, because the result is printed with %s.
    return "";
}

bool SendTcp20Command(CommandRecord* command, const CameraCgiTarget& target, CVideoControl_2_0* control,
                      int sessionValue) {
    if (!command) return false;
    auto sendPacket = [&](uint32_t type) {
        if (!control || !control->IsConnected()) return false;
        // The length is checked against the limit before it is narrowed to int for the send, and a
        // length without data is refused.
        if (command->dataLength > kControlPayloadLimit || (command->dataLength > 0 && !command->data)) return false;
        return control->Send(type, command->data, int(command->dataLength));
    };
    CgiCommandAnswer reply(command);
    switch (command->code) {
    case kCmdControl54:
        return sendPacket(kCmdAdapter11);
    case kCmdDigitalOut:
        // With the control link up this goes as a packet. With it down, the break leads to the CGI
        // test after the switch.
        if (control && control->IsConnected()) return sendPacket(kCmdDigitalOutput);
        break;  // the CGI form below
    case kCmdSerialSetting: {
        // The data is two bytes, the format code and then the baud rate code. A first byte of 0x7A
        // gives "&SERIAL_SETTING=7O2," followed by the rate.
        if (!command->data || command->dataLength < 2) return false;
        const auto* bytes = static_cast<const uint8_t*>(command->data);
        char value[64];
        std::snprintf(value, sizeof value, "&SERIAL_SETTING=%s,%d", Tcp20SerialFormatName(bytes[0]),
                      SerialBaudRate(bytes[1]));
        // The value already begins with "&", so it is joined to the prefix directly, unlike the
        // parameter further down.
        return reply.Get(target, target.Mpeg4Prefix() + value);
    }
    case kCmdSaveReboot:
        return reply.Get(target, target.SaveRebootRequest());
    case kCmdGetUrl:
        return reply.Get(target, CommandText(command->data, command->dataLength));
    default:
        break;
    }
    // Codes with a CGI form are tried first. A code without one is sent unchanged as the packet
    // type.
    if (HasCameraCgiParameter(command->code)) {
        auto parameter = CameraCgiParameter(command->code, command->data, command->dataLength, sessionValue);
        return parameter && reply.Get(target, target.Mpeg4Prefix() + "&" + *parameter);  // none: data too short
    }
    return sendPacket(command->code);
}

// The base constructor has already made the control link, so both links exist for the adapter's
// whole life and the methods use them without null tests.
CTCP20ADP::CTCP20ADP() : stream(new CVideoStreaming_2_0) {}

CTCP20ADP::~CTCP20ADP() {
    // Members of this class are destroyed before those of the base, which would end the stream
    // first. The explicit resets make the control link go first.
    control.reset();  // disconnects
    stream.reset();
}

void CTCP20ADP::MediaConfigChanged() {
    // Only the stored configuration changes here. The links receive it at the next XConnect, so an
    // open session keeps its old settings.
    FillLinkConfig(streamConfig, mediaConfig, mediaConfig.streamPort, mediaConfig.streamNumber);
    CVendor20CameraADP::MediaConfigChanged();
}

bool CTCP20ADP::XConnect() {
    const kinds::SourceKind& kind = kinds::KindOf(mediaConfig.mediaType);
    if (kind.adapter != kinds::Adapter::kVendorTcp) return false;
    if (control->IsConnected() || stream->IsConnected()) return false;  // a session is up: leave it alone
    if (kind.control) {
        control->SetLinkConfig(controlConfig);
        control->SetCallback(callbackUser, callback);
        if (!control->ConnectLink()) return false;
        if (!control->LoginAndStart()) {
            // The link is dropped after a failed login, since a link left connected would make the
            // next XConnect refuse at the test above.
            control->Disconnect();
            return false;
        }
    }
    if (kind.video) {
        stream->SetLinkConfig(streamConfig);
        if (!stream->ConnectLink()) return false;
    }
    return true;
}

void CTCP20ADP::XDisconnect() {
    control->Disconnect();
    stream->Close();
}

bool CTCP20ADP::XStartStreaming() {
    // A control-only kind has no stream to log in to, so it succeeds at once and the session id
    // stays as it was.
    if (kinds::ControlOnly(kinds::KindOf(mediaConfig.mediaType))) return true;
    // The id goes through a local, so a failed login leaves the stored session id unchanged.
    uint32_t id = 0;
    if (!stream->Login(&id)) return false;
    sessionId = id;
    return true;
}

void CTCP20ADP::XStopStreaming() {
    control->StopThread();
    if (!kinds::ControlOnly(kinds::KindOf(mediaConfig.mediaType))) stream->Close();
    sessionId = 0;
}

void CTCP20ADP::XStop() { control->StopThread(); }

int CTCP20ADP::XGetSessionID() { return int(sessionId); }

int CTCP20ADP::ReadInto(int* type, uint8_t* buffer, size_t size) {
    if (type) *type = 0;
    int result = stream->ReadFrame(buffer, int(size));
    // The frame type is byte 4, so at least five bytes must have arrived; with fewer the type
    // stays 0.
    if (result > 4 && type) *type = buffer[4];
    return result;
}

int CTCP20ADP::ReadInPlace(int* type, FrameHeader** frame, int* capacity) {
    if (type) *type = 0;
    uint8_t* packet = nullptr;
    int packetCapacity = 0;
    int result = stream->GetOneFrame2(&packet, &packetCapacity);
    if (result > 0) {
        // The caller gets a pointer to the packet the link returned, without a copy. On a result
        // of 0 or less, frame and capacity are left untouched.
        if (frame) *frame = reinterpret_cast<FrameHeader*>(packet);
        if (capacity) *capacity = packetCapacity;
        if (type && result > 4) *type = packet[4];
    }
    return result;
}

bool CTCP20ADP::IsKeyFrameAt(const void* frame, int length) const { return IsKeyFrame(frame, size_t(length)); }

void CTCP20ADP::XGetVideoConfig(VideoConfig* config) { ReadVideoConfig(Target(), videoCache, config); }

bool CTCP20ADP::XSendCommand(CommandRecord* command) {
    if (!command) return false;
    // This one code travels on the stream link, so it is taken out before the shared routine,
    // which knows only the control link and the CGI.
    if (command->code == kCmdStreamControl) {
        if (command->dataLength > kControlPayloadLimit || (command->dataLength > 0 && !command->data)) return false;
        return stream->Send(command->data, int(command->dataLength));
    }
    return SendTcp20Command(command, Target(), control.get(), int(sessionId));
}

}  // namespace engine
