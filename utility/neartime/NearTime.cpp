// The near-time query (see NearTime.h).
#include "utility/neartime/NearTime.h"

#include <algorithm>

#include "engine/http/HttpGet.h"
#include "utility/http/HttpHelpers.h"

namespace korvane {

namespace {

// The result codes of opening the reply.
constexpr int kOpened = 1;
constexpr int kFailed = -1;
constexpr int kNotFound = -2;

}  // namespace

CNearTime::CNearTime(IEventPath& path, NearTimeSettings settings) : path(path), settings(settings) {}

CNearTime::~CNearTime() {
    keepGoing.store(false);
    workers.WaitAll();
}

bool CNearTime::GetNearTime(int32_t sourceId, const std::string& url, const std::string& user,
                            const std::string& password) {
    HttpUrl parts;
    if (!SplitHttpUrl(url, parts)) return false;
    return workers.Start([this, sourceId, host = parts.host, port = parts.port, target = parts.path, user, password] {
        Run(sourceId, host, port, target, user, password);
    });
}

void CNearTime::Run(int32_t sourceId, const std::string& host, int port, const std::string& target,
                    const std::string& user, const std::string& password) {
    engine::HttpStreamRequest request;
    request.host = host;
    request.port = port;
    request.user = user;
    request.password = password;
    request.target = target;
    request.connectTimeoutMs = settings.connectTimeoutSeconds * 1000L;
    request.receiveTimeoutMs = settings.receiveTimeoutSeconds * 1000L;
    // The reply's head and its first piece within the receive time-out.
    request.answerTimeoutMs = request.receiveTimeoutMs;
    request.keepGoing = &keepGoing;

    auto resultOf = [](long status) { return status == 200 ? kOpened : status == 404 ? kNotFound : kFailed; };
    int result = kFailed;
    bool headSeen = false;
    std::string piece;
    engine::HttpStreamReader reader{[&](const engine::HttpStreamHead& head) {
                                        headSeen = true;
                                        result = resultOf(head.status);
                                        return result == kOpened;  // only a 200's body is read
                                    },
                                    [&](std::string_view bytes) {
                                        // The first bytes that arrive, whatever they hold.
                                        piece.assign(bytes.substr(0, std::min<size_t>(bytes.size(),
                                                                                      kFirstPieceBytes)));
                                        return false;
                                    }};
    engine::HttpStreamResult end = engine::HttpGetStream(request, reader);
    if (end.end == engine::HttpStreamEnd::Stopped) return;  // the control is closing
    // A head whose body never came within the time-out still tells how the
    // server answered; one that never came whole tells nothing (status 0).
    if (!headSeen) result = resultOf(end.status);
    std::string text = std::to_string(sourceId) + "," + std::to_string(result) + ",";
    text.append(piece.data(), piece.find('\0') == std::string::npos ? piece.size() : piece.find('\0'));
    if (!path.Closing()) path.Send(Note::GetNearTime, text, 0);
}

}  // namespace korvane
