// The near-time query: the page builds the address of a question to a
// recording server (typically the recording time nearest to a given one);
// a worker per call sends it and hands the first piece of the reply back as
// "<source id>,<result>,<text>" through OnEventGetNearTime. The result is 1
// when the server answered 200 (the text is then the first bytes of the
// reply, at most 1023), -2 for 404 and -1 for anything else, with an empty
// text. An address that does not split starts nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "utility/core/EventPath.h"
#include "utility/devices/TaskThreads.h"

namespace korvane {

struct NearTimeSettings {
    int connectTimeoutSeconds = 60;
    int receiveTimeoutSeconds = 60;
};

class CNearTime {
public:
    static constexpr int kFirstPieceBytes = 1023;

    explicit CNearTime(IEventPath& path, NearTimeSettings settings = {});
    // Ends every query in flight and waits for it, serving the window's
    // messages meanwhile: it returns within seconds whatever the servers do.
    ~CNearTime();
    CNearTime(const CNearTime&) = delete;
    CNearTime& operator=(const CNearTime&) = delete;

    // False when the address does not split (nothing started).
    bool GetNearTime(int32_t sourceId, const std::string& url, const std::string& user, const std::string& password);

private:
    void Run(int32_t sourceId, const std::string& host, int port, const std::string& target, const std::string& user,
             const std::string& password);

    IEventPath& path;
    const NearTimeSettings settings;
    std::atomic<bool> keepGoing{true};  // cleared when the control closes
    CTaskThreads workers;
};

}  // namespace korvane
