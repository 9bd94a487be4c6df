// The server end of one screen's command pipe ("\\.\Pipe\WallPipe<n>"): the
// platform pipe server under the name the wall server writes to. Messages
// reach the data callback on the pipe's own thread, one at a time, in order;
// when serving stops on its own, the stop callback says why, on that thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net/Pipe.h"

namespace display {

class CMyNamePipeSvr {
public:
    // `bytes` lies in the server's buffer and is valid during the call only;
    // bytes[length] may be written (room for a terminator).
    using PipeDataFn = void (*)(void* user, uint8_t* bytes, uint32_t length);

    using PipeStopFn = platform::PipeServer::StopFn;

    // Set before Open, so that no message finds them empty.
    void SetDataCallback(PipeDataFn fn, void* user) {
        dataFn = fn;
        dataUser = user;
    }
    // Set before Open; called with the same user value as the data callback.
    void SetStopCallback(PipeStopFn fn) { stopFn = fn; }

    // The pipe name as the wall server writes it; false (with the reason in
    // `why`) for a name without the pipe prefix or when the pipe cannot be
    // made, for instance because another program serves it.
    bool Open(std::string_view pipeName, std::string& why);
    // Stops serving; no callback runs after it returns.
    void Close() { server.Close(); }
    bool IsOpen() const { return server.IsOpen(); }
    // False once serving has stopped, by Close() or on its own.
    bool IsServing() const { return server.IsServing(); }

private:
    platform::PipeServer server;
    PipeDataFn dataFn = nullptr;
    PipeStopFn stopFn = nullptr;
    void* dataUser = nullptr;
};

}  // namespace display
