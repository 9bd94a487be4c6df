// The near-time query (see NearTime.h).
#include "utility/neartime/NearTime.h"

#include <cstring>

#include "utility/http/HttpHelpers.h"
#include "utility/http/MultiPartReader.h"

namespace korvane {

CNearTime::CNearTime(IEventPath& path, NearTimeSettings settings) : path(path), settings(settings) {}

CNearTime::~CNearTime() { workers.WaitAll(); }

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
    HttpGetRequest request;
    request.host = host;
    request.port = port;
    request.user = user;
    request.password = password;
    request.path = target;
    request.connectTimeoutSeconds = settings.connectTimeoutSeconds;
    request.receiveTimeoutSeconds = settings.receiveTimeoutSeconds;

    CHTTPMultiPartReader reader;
    std::string head;
    int result = reader.Open(request, head);
    if (result != CHTTPMultiPartReader::kOpened && result != CHTTPMultiPartReader::kNotFound)
        result = CHTTPMultiPartReader::kFailed;
    char piece[kFirstPieceBytes + 1];
    int got = 0;
    if (result == CHTTPMultiPartReader::kOpened) {
        got = reader.Read(piece, kFirstPieceBytes);
        if (got < 0) got = 0;
    }
    reader.Close();
    std::string text = std::to_string(sourceId) + "," + std::to_string(result) + ",";
    text.append(piece, strnlen(piece, static_cast<size_t>(got)));  // a text, as the page reads it
    if (!path.Closing()) path.Send(Note::GetNearTime, text, 0);
}

}  // namespace korvane
