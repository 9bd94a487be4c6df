// Opening one screen's command pipe.
#include "display/MyNamePipeSvr.h"

#include "platform/fs/Paths.h"

namespace display {

// Translates the pipe name and hands the callbacks to the platform server as they stand at that
// moment. A missing data callback is refused here, while a missing stop callback goes on as null.
bool CMyNamePipeSvr::Open(std::string_view pipeName, std::string& why) {
    const auto name = platform::PipeNameOf(pipeName);
    if (!name) {
        why = "not a pipe name";
        return false;
    }
    if (dataFn == nullptr) {
        why = "no data callback";
        return false;
    }
    if (!server.Open(*name, dataFn, dataUser, stopFn)) {
        why = "cannot serve " + platform::PipePath(*name) + " (in use by another program, or not writable)";
        return false;
    }
    return true;
}

}  // namespace display
