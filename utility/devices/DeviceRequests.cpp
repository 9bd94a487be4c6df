// URL commands, device searches and snapshots (see DeviceRequests.h).
#include "utility/devices/DeviceRequests.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "base/Codec.h"
#include "base/Json.h"
#include "base/MediaRecords.h"
#include "base/Text.h"
#include "engine/XFactory.h"
#include "engine/kinds/SourceKinds.h"
#include "platform/system/Debug.h"
#include "platform/system/System.h"
#include "utility/http/HttpHelpers.h"
#include "utility/search/SearchAddress.h"

namespace korvane {

namespace {

// The server message channel of the engine.
constexpr int kChannelVersion = 2;

// What the task records keep of a URL.
constexpr HttpUrlLimits kCommandLimits{255, 63, 63, 1023};
constexpr HttpUrlLimits kSnapshotLimits{255, 255, 255, 1023};
constexpr size_t kSearchHost = 255;
constexpr size_t kSearchPath = 1023;

using Adapter = std::unique_ptr<engine::CBasADPObject>;

// The text of a zero-terminated answer buffer.
std::string AnswerText(const char* data, size_t length) { return std::string(data, strnlen(data, length)); }

}  // namespace

CDeviceRequests::CDeviceRequests(IEventPath& path, CTaskIndexes& indexes, DeviceRequestSettings settings)
    : path(path), indexes(indexes), settings(settings) {}

CDeviceRequests::~CDeviceRequests() {
    keepGoing.store(false);
    StopSearchDevice();
    oneShots.WaitAll();
}

int32_t CDeviceRequests::AsyncSendURLCommand(const std::string& url, const std::string& account,
                                             const std::string& password) {
    const int32_t index = indexes.Next(TaskKind::UrlCommand, url);
    if (index == 0) return 0;
    oneShots.Start([this, index, url, account, password] { RunCommand(index, url, account, password); });
    return index;
}

namespace {

// The GET of a page's URL with the call's credentials, both time-outs the
// same, ended early when `keep` is cleared.
bool RequestFor(const std::string& url, const HttpUrlLimits& limits, const std::string& account,
                const std::string& password, int timeoutSeconds, const std::atomic<bool>& keep,
                HttpGetRequest& request) {
    HttpUrl parts;
    if (!SplitHttpUrl(url, parts, limits)) return false;
    request.host = parts.host;
    request.port = parts.port;
    request.user = account;
    request.password = password;
    request.path = parts.path;
    request.connectTimeoutSeconds = timeoutSeconds;
    request.receiveTimeoutSeconds = timeoutSeconds;
    request.keepGoing = &keep;
    return true;
}

}  // namespace

void CDeviceRequests::RunCommand(int32_t index, const std::string& url, const std::string& account,
                                 const std::string& password) {
    HttpGetRequest request;
    if (!RequestFor(url, kCommandLimits, account, password, settings.commandTimeoutSeconds, keepGoing, request))
        return;
    // An answer without a length is read until the server closes or the
    // buffer is full; one announced at the buffer's size or more is cut to
    // one byte less; one the server closes early gives what came. The extra
    // byte keeps the text terminated.
    std::vector<char> data(kCommandAnswerBytes + 1, '\0');
    HttpGetAnswer answer;
    if (!HttpGetToBuffer(request, answer, data.data(), kCommandAnswerBytes)) return;
    if (!path.Closing()) path.Send(Note::UrlCommandReceive, AnswerText(data.data(), answer.bytesRead), index);
}

int32_t CDeviceRequests::SearchDevice(const std::string& url, const std::string& account,
                                      const std::string& password, bool convertJson) {
    std::lock_guard guard(searchLock);
    const int32_t index = indexes.Next(TaskKind::SearchDevice, url);
    if (index == 0) return 0;
    auto search = std::make_unique<Search>();
    search->index = index;
    search->url = url;
    search->account = account;
    search->password = password;
    search->convertJson = convertJson;
    Search* running = search.get();
    if (!running->thread.Start([this, running] { RunSearch(*running); })) return 0;
    searches.push_back(std::move(search));
    return index;
}

void CDeviceRequests::StopSearchDevice() {
    std::vector<std::unique_ptr<Search>> stopping;
    {
        std::lock_guard guard(searchLock);
        stopping.swap(searches);
        indexes.SetLast(TaskKind::SearchDevice, 0);
    }
    for (auto& search : stopping) {
        search->keep.store(false);
        std::lock_guard channelGuard(search->channelLock);
        if (search->channel) search->channel->XStopStreaming();  // wakes a read in flight
    }
    // Each wait serves the window's messages, so a search blocked in a send
    // to the window gets its event fired and sees its flag.
    for (auto& search : stopping) search->thread.Wait();
}

bool CDeviceRequests::PauseWhileKept(const Search& search, uint32_t ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (search.keep.load()) {
        if (std::chrono::steady_clock::now() >= end) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void CDeviceRequests::RunSearch(Search& search) {
    SearchAddress address;
    if (!SplitSearchAddress(search.url, kSearchHost, kSearchPath, address)) return;
    engine::MediaConfig config{};
    config.mediaType = engine::kinds::kMediaMessageChannel;
    base::CopyToField(config.host, sizeof config.host, address.host);
    base::CopyToField(config.path, sizeof config.path, address.path);
    base::CopyToField(config.user, sizeof config.user, search.account);
    base::CopyToField(config.password, sizeof config.password, search.password);
    config.httpPort = address.port;
    config.connectTimeout = settings.searchConnectTimeoutSeconds;

    // A broken channel is opened again until the search is stopped.
    while (search.keep.load()) {
        Adapter adapter(engine::CreateAdapter(kChannelVersion, engine::kinds::kMediaMessageChannel, 0));
        if (!adapter) {
            PauseWhileKept(search, settings.reopenPauseMs);
            continue;
        }
        adapter->XSetMediaConfig4(&config);
        if (!adapter->XConnect()) {
            PauseWhileKept(search, settings.reopenPauseMs);
            continue;
        }
        if (!adapter->XStartStreaming()) {
            PauseWhileKept(search, settings.reopenPauseMs);
            adapter->XDisconnect();
            continue;
        }
        {
            // A stop from now on wakes the reads; one that came before is seen below.
            std::lock_guard channelGuard(search.channelLock);
            search.channel = adapter.get();
        }
        while (search.keep.load()) {
            int type = 0;
            int extra = 0;
            engine::FrameHeader* frame = nullptr;
            const int result = adapter->XGetNextFrame2(&type, &frame, &extra);
            if (result > 0) {
                DeliverMessage(search, reinterpret_cast<const char*>(frame), static_cast<size_t>(result));
            } else if (result != 0 && result != -2) {
                break;
            }
        }
        {
            std::lock_guard channelGuard(search.channelLock);
            search.channel = nullptr;
        }
        adapter->XStopStreaming();
        adapter->XDisconnect();
    }
}

void CDeviceRequests::DeliverMessage(const Search& search, const char* text, size_t length) {
    // The message as text: up to its first zero byte, as the page reads it.
    std::string_view message(text, strnlen(text, length));
    std::string result;
    if (search.convertJson) {
        pugi::xml_document document;
        if (document.load_buffer(message.data(), message.size())) base::XmlToJson(document, result);
    } else {
        result.assign(message);
    }
    if (!path.Closing() && search.keep.load()) path.Send(Note::SearchDevice, result, search.index);
}

int32_t CDeviceRequests::SnapshotFile(const std::string& url, const std::string& account,
                                      const std::string& password, const std::string& localPath,
                                      const std::string& pagePath) {
    const int32_t index = indexes.Next(TaskKind::SnapshotFile, url);
    if (index == 0) return 0;
    oneShots.Start([this, index, url, account, password, localPath, pagePath] {
        RunSnapshot(index, url, account, password, &localPath, pagePath);
    });
    return index;
}

int32_t CDeviceRequests::SnapshotBuffer(const std::string& url, const std::string& account,
                                        const std::string& password) {
    const int32_t index = indexes.Next(TaskKind::SnapshotBuffer, url);
    if (index == 0) return 0;
    oneShots.Start([this, index, url, account, password] { RunSnapshot(index, url, account, password, nullptr, {}); });
    return index;
}

void CDeviceRequests::RunSnapshot(int32_t index, const std::string& url, const std::string& account,
                                  const std::string& password, const std::string* localPath,
                                  const std::string& pagePath) {
    HttpGetRequest request;
    if (!RequestFor(url, kSnapshotLimits, account, password, settings.snapshotTimeoutSeconds, keepGoing, request))
        return;
    std::vector<char> picture(kSnapshotBytes);
    HttpGetAnswer answer;
    // A refused, broken, cut short or empty answer is no picture, and neither
    // is one cut by the buffer: announced beyond it, or filling it without a
    // length.
    bool whole = HttpGetToBuffer(request, answer, picture.data(), picture.size()) && answer.bytesRead > 0 &&
                 answer.bytesRead < picture.size() && !answer.cut &&
                 (answer.contentLength <= 0 || static_cast<uint64_t>(answer.contentLength) == answer.bytesRead);
    const std::string_view bytes(picture.data(), whole ? answer.bytesRead : 0);

    if (!localPath) {
        const std::string text = base::Base64Encode(bytes);
        if (!path.Closing()) path.Send(Note::SnapshotBuffer, text, SnapshotNoteNumber(index, whole));
        return;
    }
    // A failed request leaves any earlier picture at the path as it was.
    if (whole && !platform::WriteFileAtomic(*localPath, bytes)) {
        platform::DebugOutput("SnapshotFile: task %d cannot write its picture\n", static_cast<int>(index));
        whole = false;
    }
    if (!path.Closing()) path.Send(Note::SnapshotFile, pagePath, SnapshotNoteNumber(index, whole));
}

}  // namespace korvane
