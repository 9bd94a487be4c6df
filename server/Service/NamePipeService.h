// The inbound pipe "\\.\Pipe\WallServerPipe": a local program of the
// server's own user sends "UPDATE," and a `ScreenInfo` document; the screens
// it describes are stored and their new state announced to the event
// subscribers. Every other message is ignored and nothing is written back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/Service/Service.h"
#include "platform/net/Pipe.h"

namespace wall {

struct SystemConfig;
class CDataSourceManager;
class CMediaSourceBin;

class CNamePipeService : public CService {
public:
    static constexpr const char* kPipeName = "\\\\.\\Pipe\\WallServerPipe";
    // Longest verb looked at; a longer one is no verb of ours.
    static constexpr size_t kMaxVerb = 255;

    // Called after a description was stored; by default the screen-status
    // event of the wall API, queued on the sources' "//Message".
    using AnnounceFn = std::function<void()>;

    CNamePipeService(const SystemConfig& config, CDataSourceManager& dataSources, CMediaSourceBin& sources,
                     AnnounceFn announce = {});
    ~CNamePipeService() override;

    using CService::Open;
    // Serves `pipeName` ("\\.\Pipe\NAME"); 1 when it waits for writers, else 0.
    int Open(std::string_view pipeName);
    // Stops serving; no message is handled after it returns.
    void Close() override;
    bool IsOpen() const { return pipe.IsOpen(); }

    // One message: `text` holds `length` bytes and room for one more.
    void HandleMessage(char* text, uint32_t length);

private:
    static void OnPipeMessage(void* user, uint8_t* bytes, uint32_t length);

    CDataSourceManager& dataSources;
    CMediaSourceBin& sources;
    AnnounceFn announce;
    std::string pipeName;
    platform::PipeServer pipe;
};

}  // namespace wall
