// Monitor snapshots read with RandR 1.5's monitor list (GetMonitors), so
// that monitors defined with `xrandr --setmonitor` count like real outputs.
// The connection to the display is made here, on a socket of our own handed
// to XCB, so that a query that hangs can be woken with shutdown(): neither
// Xlib nor XCB bounds the wait for a display's answer.
#include "platform/Monitors.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef DORIVAN_HAVE_XCB
#include <X11/X.h>
#include <X11/Xauth.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#endif

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// A display name: [protocol/][host]:number[.screen].
struct DisplayName {
    std::string protocol;
    std::string host;
    int number = 0;
    int screen = 0;
};

bool ParseNumber(std::string_view text, int& out) {
    if (text.empty() || text.size() > 6) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

bool ParseDisplayName(std::string_view name, DisplayName& out) {
    const size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) {
        out.protocol = std::string(name.substr(0, slash));
        name.remove_prefix(slash + 1);
    }
    const size_t colon = name.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = name.substr(0, colon);
    if (!host.empty() && host.back() == ':') return false;  // DECnet
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    out.host = std::string(host);
    std::string_view rest = name.substr(colon + 1);
    const size_t dot = rest.find('.');
    if (dot != std::string_view::npos) {
        if (!ParseNumber(rest.substr(dot + 1), out.screen)) return false;
        rest = rest.substr(0, dot);
    }
    return ParseNumber(rest, out.number);
}

bool IsLocal(const DisplayName& name) {
    if (name.protocol == "unix") return true;
    if (!name.protocol.empty() && name.protocol != "tcp" && name.protocol != "inet" && name.protocol != "inet6")
        return false;
    return name.protocol.empty() && (name.host.empty() || name.host == "unix");
}

int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left > INT_MAX ? INT_MAX : left);
}

}  // namespace

void CMonitorQuery::Cancel() {
    std::lock_guard<std::mutex> guard(readLock);
    cancelled = true;
    givenUp = true;
    if (connection >= 0) ::shutdown(connection, SHUT_RDWR);
    changed.notify_all();
}

void CMonitorQuery::Register(int socket) {
    std::lock_guard<std::mutex> guard(readLock);
    connection = socket;
    if (givenUp && socket >= 0) ::shutdown(socket, SHUT_RDWR);
}

bool CMonitorQuery::GivenUp() {
    std::lock_guard<std::mutex> guard(readLock);
    return givenUp;
}

#ifdef DORIVAN_HAVE_XCB

namespace {

// Our end of a display connection and the address family its credentials
// are filed under.
struct Connected {
    int socket = -1;
    unsigned short family = FamilyLocal;
    std::string address;  // FamilyLocal: the host name
};

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// Connects to the display's local socket: the abstract name first, then the
// file, as X clients do. Each socket is registered before its connect, and
// unregistered before it is closed.
template <class RegisterFn>
int ConnectLocal(int number, const RegisterFn& registerSocket) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    for (int abstract = 1; abstract >= 0; --abstract) {
        // Non-blocking: a listener with a full backlog refuses at once
        // rather than holding the connect.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + abstract, path.c_str(), path.size());
        const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + abstract + path.size());
        registerSocket(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
        registerSocket(-1);
        ::close(fd);
    }
    return -1;
}

// Connects to a display over TCP within the deadline; the connect is polled
// in short steps, so that a Cancel is seen.
template <class RegisterFn, class GivenUpFn>
int ConnectTcp(const DisplayName& name, Clock::time_point deadline, const RegisterFn& registerSocket,
               const GivenUpFn& givenUp, Connected& out) {
    addrinfo hints{};
    hints.ai_family = name.protocol == "inet" ? AF_INET : name.protocol == "inet6" ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(6000 + name.number);
    if (::getaddrinfo(name.host.empty() ? "localhost" : name.host.c_str(), port.c_str(), &hints, &found) != 0)
        return -1;
    int result = -1;
    for (addrinfo* at = found; at != nullptr && result < 0; at = at->ai_next) {
        const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
        if (fd < 0) continue;
        registerSocket(fd);
        bool connected = ::connect(fd, at->ai_addr, at->ai_addrlen) == 0;
        if (!connected && errno == EINPROGRESS) {
            pollfd waiting{fd, POLLOUT, 0};
            while (!givenUp() && RemainingMs(deadline) > 0) {
                const int ready = ::poll(&waiting, 1, std::min(RemainingMs(deadline), 100));
                if (ready > 0) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
                    break;
                }
                if (ready < 0 && errno != EINTR) break;
            }
        }
        if (!connected) {
            registerSocket(-1);
            ::close(fd);
            continue;
        }
        result = fd;
        // Credentials of a loopback display are filed under the host's name.
        out.family = FamilyLocal;
        out.address = HostName();
        if (at->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
            const auto* bytes = reinterpret_cast<const char*>(&in->sin_addr);
            if (static_cast<unsigned char>(bytes[0]) != 127) {
                out.family = FamilyInternet;
                out.address.assign(bytes, 4);
            }
        } else if (at->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
            const auto* bytes = reinterpret_cast<const char*>(&in6->sin6_addr);
            if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
                if (static_cast<unsigned char>(bytes[12]) != 127) {
                    out.family = FamilyInternet;
                    out.address.assign(bytes + 12, 4);
                }
            } else if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
                out.family = FamilyInternet6;
                out.address.assign(bytes, 16);
            }
        }
    }
    ::freeaddrinfo(found);
    return result;
}

// RandR by hand: XCB's binding of it is not among our packages, and two
// requests are all we make.
xcb_extension_t randrExtension = {"RANDR", 0};
constexpr uint8_t kRandrQueryVersion = 0;
constexpr uint8_t kRandrGetMonitors = 42;
constexpr size_t kReplyHead = 32;

// Sends a RandR request (its first four bytes are filled in by XCB) and
// waits for the reply; nullptr on an error or a broken connection. The
// reply's length is what the reply says it is, and XCB holds that many bytes.
std::unique_ptr<uint8_t, decltype(&std::free)> RandrRequest(xcb_connection_t* c, uint8_t minor, uint8_t* request,
                                                            size_t size, size_t& replySize) {
    iovec parts[4] = {};
    parts[2].iov_base = request;
    parts[2].iov_len = size;
    parts[3].iov_len = -size & 3;
    xcb_protocol_request_t head = {2, &randrExtension, minor, 0};
    const unsigned sequence = xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &head);
    xcb_generic_error_t* error = nullptr;
    void* reply = sequence != 0 ? xcb_wait_for_reply(c, sequence, &error) : nullptr;
    std::free(error);
    std::unique_ptr<uint8_t, decltype(&std::free)> owned(static_cast<uint8_t*>(reply), &std::free);
    if (owned) {
        uint32_t length = 0;
        std::memcpy(&length, owned.get() + 4, 4);
        replySize = kReplyHead + 4 * static_cast<size_t>(length);
    }
    return owned;
}

template <class T>
T Field(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::vector<MonitorInfo> QueryMonitors(xcb_connection_t* c, int screenNumber) {
    std::vector<MonitorInfo> result;
    const xcb_setup_t* setup = xcb_get_setup(c);
    if (setup == nullptr) return result;
    xcb_screen_iterator_t screen = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screen.rem > 0; ++i) xcb_screen_next(&screen);
    if (screen.rem <= 0) return result;
    const uint32_t root = screen.data->root;
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &randrExtension);
    if (randr == nullptr || !randr->present) return result;

    // Without RandR 1.5 there is no monitor list to ask for.
    uint8_t version[12] = {};
    const uint32_t wanted[2] = {1, 5};
    std::memcpy(version + 4, wanted, sizeof wanted);
    size_t size = 0;
    auto versionReply = RandrRequest(c, kRandrQueryVersion, version, sizeof version, size);
    if (!versionReply || size < 16) return result;
    const uint32_t major = Field<uint32_t>(versionReply.get() + 8);
    const uint32_t minor = Field<uint32_t>(versionReply.get() + 12);
    if (major < 1 || (major == 1 && minor < 5)) return result;

    uint8_t request[12] = {};
    std::memcpy(request + 4, &root, 4);
    request[8] = 1;  // active monitors only
    auto reply = RandrRequest(c, kRandrGetMonitors, request, sizeof request, size);
    if (!reply) return result;
    const uint8_t* bytes = reply.get();
    const uint32_t count = Field<uint32_t>(bytes + 12);
    // Each entry: name, primary, automatic, output count, x, y, width,
    // height, millimetres (2 x 4), then its outputs; none may pass the end.
    size_t at = kReplyHead;
    for (uint32_t i = 0; i < count && at + 24 <= size; ++i) {
        const uint16_t outputs = Field<uint16_t>(bytes + at + 6);
        MonitorInfo info;
        char text[32];
        std::snprintf(text, sizeof text, "\\\\.\\DISPLAY%u", i + 1);
        info.deviceName = text;
        info.primary = bytes[at + 4] != 0;
        info.left = Field<int16_t>(bytes + at + 8);
        info.top = Field<int16_t>(bytes + at + 10);
        info.right = info.left + Field<uint16_t>(bytes + at + 12);
        info.bottom = info.top + Field<uint16_t>(bytes + at + 14);
        result.push_back(std::move(info));
        at += 24 + 4 * static_cast<size_t>(outputs);
    }
    return result;
}

}  // namespace

std::optional<std::vector<MonitorInfo>> CMonitorQuery::Read(std::chrono::milliseconds timeout) {
    const char* name = std::getenv("DISPLAY");
    DisplayName display;
    if (name == nullptr || !ParseDisplayName(name, display)) return std::vector<MonitorInfo>{};
    const Clock::time_point deadline = Clock::now() + timeout;
    {
        std::lock_guard<std::mutex> guard(readLock);
        if (cancelled) return std::nullopt;
        reading = true;
        givenUp = false;
    }
    // Gives up at the deadline: shutting the socket down wakes every wait
    // inside XCB, which then fails.
    std::thread watchdog;
    try {
        watchdog = std::thread([this, deadline] {
            std::unique_lock<std::mutex> guard(readLock);
            if (!changed.wait_until(guard, deadline, [this] { return !reading || givenUp; })) givenUp = true;
            if (givenUp && connection >= 0) ::shutdown(connection, SHUT_RDWR);
        });
    } catch (const std::system_error&) {
        // Without a watchdog nothing would bound the read: none is made.
        std::lock_guard<std::mutex> guard(readLock);
        reading = false;
        return std::nullopt;
    }

    std::vector<MonitorInfo> result;
    Connected connected;
    const auto registerSocket = [this](int socket) { Register(socket); };
    if (IsLocal(display)) {
        connected.socket = ConnectLocal(display.number, registerSocket);
        connected.address = HostName();
    } else if (display.protocol.empty() || display.protocol == "tcp" || display.protocol == "inet" ||
               display.protocol == "inet6") {
        connected.socket = ConnectTcp(display, deadline, registerSocket, [this] { return GivenUp(); }, connected);
    }
    // Giving up before the connect was made left the socket as it was: once
    // connected, a shutdown takes.
    if (connected.socket >= 0) Register(connected.socket);
    if (connected.socket >= 0) {
        // XCB owns (and closes) a copy; ours stays open until the watchdog is
        // done with it, so its number never names another file meanwhile.
        const int copy = ::fcntl(connected.socket, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) {
            const std::string number = std::to_string(display.number);
            char cookieName[] = "MIT-MAGIC-COOKIE-1";
            char* names[] = {cookieName};
            int nameLengths[] = {static_cast<int>(sizeof cookieName - 1)};
            Xauth* auth = ::XauGetBestAuthByAddr(connected.family, static_cast<unsigned short>(connected.address.size()),
                                                 connected.address.data(), static_cast<unsigned short>(number.size()),
                                                 number.data(), 1, names, nameLengths);
            xcb_auth_info_t info{};
            if (auth != nullptr) {
                info.namelen = auth->name_length;
                info.name = auth->name;
                info.datalen = auth->data_length;
                info.data = auth->data;
            }
            xcb_connection_t* c = xcb_connect_to_fd(copy, auth != nullptr ? &info : nullptr);
            if (auth != nullptr) ::XauDisposeAuth(auth);
            if (xcb_connection_has_error(c) == 0) result = QueryMonitors(c, display.screen);
            xcb_disconnect(c);
        }
    }
    bool late = false;
    {
        std::lock_guard<std::mutex> guard(readLock);
        reading = false;
        late = givenUp;
        changed.notify_all();
    }
    watchdog.join();
    Register(-1);
    if (connected.socket >= 0) ::close(connected.socket);
    if (late) return std::nullopt;
    return result;
}

#else

std::optional<std::vector<MonitorInfo>> CMonitorQuery::Read(std::chrono::milliseconds) {
    return std::vector<MonitorInfo>{};
}

#endif

namespace {

long long Overlap(int a0, int a1, int b0, int b1) {
    const int low = a0 > b0 ? a0 : b0;
    const int high = a1 < b1 ? a1 : b1;
    return high > low ? static_cast<long long>(high) - low : 0;
}

long long Gap(int a0, int a1, int b0, int b1) {
    if (a1 <= b0) return static_cast<long long>(b0) - a1;
    if (b1 <= a0) return static_cast<long long>(a0) - b1;
    return 0;
}

}  // namespace

bool CMonitor::GetMonitorInfo(MonitorInfo& out) const {
    if (!valid) return false;
    out = info;
    return true;
}

CMonitors::CMonitors() : CMonitors(CMonitorQuery().Read(kMonitorQueryTimeout).value_or(std::vector<MonitorInfo>{})) {}

CMonitors::CMonitors(std::vector<MonitorInfo> list) {
    monitors.reserve(list.size());
    for (auto& info : list) monitors.emplace_back(std::move(info));
}

CMonitor CMonitors::GetMonitor(int index) const {
    if (index < 0 || index >= GetCount()) throw std::invalid_argument("monitor index out of range");
    return monitors[static_cast<size_t>(index)];
}

CMonitor CMonitors::GetNearestMonitor(int left, int top, int right, int bottom) const {
    const CMonitor* best = nullptr;
    long long bestArea = -1;
    long long bestDistance = LLONG_MAX;
    for (const CMonitor& monitor : monitors) {
        MonitorInfo info;
        if (!monitor.GetMonitorInfo(info)) continue;
        const long long area =
            Overlap(left, right, info.left, info.right) * Overlap(top, bottom, info.top, info.bottom);
        const long long dx = Gap(left, right, info.left, info.right);
        const long long dy = Gap(top, bottom, info.top, info.bottom);
        const long long distance = dx * dx + dy * dy;
        if (area > bestArea || (area == 0 && bestArea == 0 && distance < bestDistance)) {
            best = &monitor;
            bestArea = area;
            bestDistance = distance;
        }
    }
    return best != nullptr ? *best : CMonitor();
}

}  // namespace platform
