// Fuzzes the vendor TCP 1.0 video packet reader (packets to frames, with
// the stream header in front of key frames) and the login record builder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/QTCP10/Tcp10Protocol.h"
#include "engine/QTCP10/VideoStream10.h"
#include "engine/net/TcpConnection.h"

#include "tests/engine/fuzz/memory_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    engine::CVideoStream stream;
    engine::VideoInfo10 info{};
    info.resolution = data[0];       // any code: the table lookup must hold
    info.frameRate = data[1];
    info.fixedRate = data[2] & 1;
    stream.SetVideoInfo(info);
    stream.UseConnection(std::make_unique<fuzzing::MemoryLink>(data + 3, size - 3));
    std::vector<uint8_t> buffer(64 * 1024);
    for (int round = 0; round < 10000; ++round) {
        // Now and then a small buffer: the packet must be drained, not misread.
        size_t capacity = (round % 5 == 4) ? 200 : buffer.size();
        int result = stream.ReadFrame(buffer.data(), capacity);
        if (result > 0) {
            if (size_t(result) > capacity || result < 44 || !engine::HasFrameStartCode(buffer.data(), 4)) abort();
            uint32_t length;
            std::memcpy(&length, buffer.data() + 8, 4);
            if (length + 12 != uint32_t(result)) abort();
        } else if (!stream.IsConnected()) {
            break;
        }
    }
    uint8_t record[engine::kLoginRecordSize];
    std::string text(reinterpret_cast<const char*>(data), size < 64 ? size : 64);
    engine::BuildLoginRecord(text.c_str(), text.c_str(), 1, text.c_str(), text.c_str(), record);
    return 0;
}
