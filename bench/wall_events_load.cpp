// Load generator for the wall server's event fan-out (run by
// bench/wall_events.sh): holds N subscriptions of /Media/Message over plain
// sockets on a few epoll threads, posts wall changes
// (Monitor/setWindowConfig) at a fixed rate, and prints the deliveries made
// against those expected and the delay from each post to each subscriber's
// receipt of the screen-status event it raised (p50, p99, max). It speaks
// HTTP itself and links nothing of the server, so that what it measures is
// the server: its own CPU time is printed next to the server's.
//
// Usage: wall_events_load PORT [--host 127.0.0.1] [--subscribers 500]
//        [--rate 50] [--seconds 10] [--threads 2] [--posters 4] [--linger 10]
//        [--settle 2] [--server-pid PID] [--timeline] [--user admin]
//        [--password a]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kChange =
    "<WindowConfig><Screens><Screen id=\"1\"><Windows><Window id=\"1\"><Connection>"
    "<HostName>10.0.0.1</HostName><Password>pw</Password></Connection></Window></Windows>"
    "</Screen></Screens></WindowConfig>";

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int subscribers = 500;
    double rate = 50;
    double seconds = 10;
    int threads = 2;
    int posters = 4;
    double linger = 10;
    double settle = 2;
    int serverPid = 0;
    bool timeline = false;
    std::string user = "admin";
    std::string password = "a";
};

// Wall-clock microseconds: the server stamps its events with the wall clock.
int64_t NowUs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double MonotonicSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string Base64(std::string_view in) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// CPU seconds (user + system) of another process, or -1.
double ProcessCpuSeconds(int pid) {
    if (pid <= 0) return -1;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char text[2048];
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    const char* p = std::strrchr(text, ')');
    if (!p) return -1;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int ConnectTo(const sockaddr_in& address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Bounded: a server that never accepts must not hold the run.
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// ---- subscribers -------------------------------------------------------------

struct Receipt {
    int64_t stampMs;   // the event's own time, server clock, milliseconds
    int64_t receivedUs;
};

struct Subscriber {
    int fd = -1;
    bool headerDone = false;
    bool streaming = false;
    bool ended = false;
    // A live check is followed by a screen status of its own with the same
    // time; that one answers no post.
    int64_t liveMs = -1;
    bool caughtUp = false;  // has the status of the last post, or a later one
    std::string carry;
};

// The pieces of one thread: its subscribers, its epoll and what it saw.
struct ReceiverShard {
    std::vector<Subscriber> subscribers;
    int epoll = -1;
    std::vector<Receipt> receipts;
    std::atomic<int> streaming{0};
    std::atomic<int> refused{0};
    std::atomic<int> ended{0};
    std::atomic<int64_t> received{0};
    std::atomic<int> caughtUp{0};  // subscribers with the status of the last post
    std::atomic<int> failedConnects{0};
    std::string refusal;  // the first refusing answer's status line
};

std::atomic<bool> stopReceivers{false};
// The millisecond the last post was sent in, set before it leaves: a status
// stamped then or later is the last one a subscriber waits for (its events
// come in order). Until then no status is.
std::atomic<int64_t> lastPostMs{INT64_MAX};

// Parses one event's Time="S.M" (milliseconds printed without padding).
bool ParseTime(std::string_view message, int64_t& stampMs) {
    size_t at = message.find("Time=\"");
    if (at == std::string_view::npos) return false;
    const char* p = message.data() + at + 6;
    const char* end = message.data() + message.size();
    int64_t seconds = 0, ms = 0;
    bool any = false;
    while (p < end && *p >= '0' && *p <= '9') seconds = seconds * 10 + (*p++ - '0'), any = true;
    if (!any || p >= end || *p != '.') return false;
    ++p;
    while (p < end && *p >= '0' && *p <= '9') ms = ms * 10 + (*p++ - '0');
    stampMs = seconds * 1000 + ms;
    return true;
}

// Takes what arrived on one subscription: the answer's head first, then the
// events of the multipart stream, each whole message once.
void Consume(ReceiverShard& shard, Subscriber& s, const char* data, size_t length, int64_t nowUs) {
    std::string_view view;
    if (s.carry.empty()) {
        view = std::string_view(data, length);
    } else {
        s.carry.append(data, length);
        view = s.carry;
    }
    size_t used = 0;
    if (!s.headerDone) {
        size_t end = view.find("\r\n\r\n");
        if (end == std::string_view::npos) {
            if (view.size() > 16384) {
                s.headerDone = true;
                shard.refused.fetch_add(1, std::memory_order_relaxed);
            }
            if (s.carry.empty()) s.carry.assign(view);
            return;
        }
        s.headerDone = true;
        if (view.substr(0, 12) == "HTTP/1.1 200" || view.substr(0, 12) == "HTTP/1.0 200") {
            s.streaming = true;
            shard.streaming.fetch_add(1, std::memory_order_relaxed);
        } else {
            if (shard.refusal.empty()) shard.refusal.assign(view.substr(0, std::min(view.find("\r\n"), size_t{80})));
            shard.refused.fetch_add(1, std::memory_order_relaxed);
        }
        used = end + 4;
    }
    static constexpr std::string_view kOpen = "<Message ";
    static constexpr std::string_view kClose = "</Message>";
    static constexpr std::string_view kEvent = "<Event type=\"Status\" id=\"";
    for (;;) {
        size_t open = view.find(kOpen, used);
        if (open == std::string_view::npos) {
            // Keep a tail only when it may be the start of the next message:
            // a read that ends between messages leaves nothing to copy.
            size_t from = view.size() - std::min(view.size() - used, kOpen.size() - 1);
            while (from < view.size() && !kOpen.starts_with(view.substr(from))) ++from;
            used = from;
            break;
        }
        size_t close = view.find(kClose, open);
        if (close == std::string_view::npos) {
            used = open;
            break;
        }
        std::string_view message = view.substr(open, close - open);
        used = close + kClose.size();
        int64_t stampMs = 0;
        size_t event = message.find(kEvent);
        if (event == std::string_view::npos || !ParseTime(message, stampMs)) continue;
        std::string_view id = message.substr(event + kEvent.size());
        if (id.substr(0, 9) == "LiveCheck") {
            s.liveMs = stampMs;
        } else if (id.substr(0, 20) == "Dorivan:ScreenStatus") {
            if (stampMs == s.liveMs) {
                s.liveMs = -1;
                continue;
            }
            shard.receipts.push_back({stampMs, nowUs});
            shard.received.fetch_add(1, std::memory_order_relaxed);
            if (!s.caughtUp && stampMs >= lastPostMs.load(std::memory_order_relaxed)) {
                s.caughtUp = true;
                shard.caughtUp.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    if (s.carry.empty()) {
        if (used < view.size()) s.carry.assign(view.substr(used));
    } else {
        s.carry.erase(0, used);
    }
    // A stream with no message end in sight is not one we read.
    if (s.carry.size() > (1u << 20)) s.carry.clear();
}

void ReceiverMain(ReceiverShard& shard) {
    std::vector<char> buffer(256 * 1024);
    epoll_event events[256];
    while (!stopReceivers.load(std::memory_order_relaxed)) {
        int n = epoll_wait(shard.epoll, events, 256, 100);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            Subscriber& s = shard.subscribers[events[i].data.u32];
            for (int turn = 0; turn < 8; ++turn) {
                ssize_t got = recv(s.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0) {
                    Consume(shard, s, buffer.data(), static_cast<size_t>(got), NowUs());
                    if (static_cast<size_t>(got) < buffer.size()) break;
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (got < 0 && errno == EINTR) continue;
                // The server ended the subscription (or refused it without a word).
                epoll_ctl(shard.epoll, EPOLL_CTL_DEL, s.fd, nullptr);
                s.ended = true;
                if (s.streaming) {
                    shard.ended.fetch_add(1, std::memory_order_relaxed);
                } else if (!s.headerDone) {
                    s.headerDone = true;
                    if (shard.refusal.empty()) shard.refusal = "closed before answering";
                    shard.refused.fetch_add(1, std::memory_order_relaxed);
                }
                break;
            }
        }
    }
}

// Opens a shard's subscriptions, at most `window` of them unanswered at a
// time so that the server's accept queue never overflows.
void OpenSubscriptions(ReceiverShard& shard, int count, const sockaddr_in& address, const std::string& request,
                       double deadline) {
    constexpr int window = 64;
    int opened = 0;
    auto answered = [&] {
        return shard.streaming.load() + shard.refused.load() + shard.failedConnects.load();
    };
    while (opened < count && MonotonicSeconds() < deadline) {
        if (opened - answered() >= window) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        Subscriber& s = shard.subscribers[static_cast<size_t>(opened)];
        s.fd = ConnectTo(address);
        if (s.fd < 0 || !SendAll(s.fd, request)) {
            if (s.fd >= 0) close(s.fd);
            s.fd = -1;
            s.ended = true;
            shard.failedConnects.fetch_add(1);
            ++opened;
            continue;
        }
        fcntl(s.fd, F_SETFL, fcntl(s.fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(opened);
        epoll_ctl(shard.epoll, EPOLL_CTL_ADD, s.fd, &ev);
        ++opened;
    }
}

// ---- poster ------------------------------------------------------------------

struct Post {
    int64_t sentUs;
    int64_t answeredUs;
    int status;
};

// One change on a fresh connection (the server ends a connection after a
// request with a body); returns the answer's status or 0.
int PostChange(const sockaddr_in& address, const std::string& request, int64_t& sentUs, int64_t& answeredUs) {
    int fd = ConnectTo(address);
    if (fd < 0) return 0;
    sentUs = NowUs();
    int status = 0;
    if (SendAll(fd, request)) {
        char head[4096];
        size_t filled = 0;
        while (filled < sizeof head - 1) {
            ssize_t n = recv(fd, head + filled, sizeof head - 1 - filled, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            filled += static_cast<size_t>(n);
            head[filled] = 0;
            if (std::strstr(head, "\r\n\r\n")) break;
        }
        head[filled] = 0;
        if (filled >= 12 && std::strncmp(head, "HTTP/1.", 7) == 0) status = std::atoi(head + 9);
    }
    answeredUs = NowUs();
    close(fd);
    return status;
}

// ---- figures -----------------------------------------------------------------

double Percentile(const std::vector<int64_t>& sorted, double q) {
    if (sorted.empty()) return 0;
    size_t i = std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[i]) / 1000.0;
}

bool ParseOptions(int argc, char** argv, Options& o) {
    if (argc < 2) return false;
    o.port = std::atoi(argv[1]);
    for (int i = 2; i < argc; ++i) {
        std::string_view a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--host") o.host = next();
        else if (a == "--subscribers") o.subscribers = std::atoi(next());
        else if (a == "--rate") o.rate = std::atof(next());
        else if (a == "--seconds") o.seconds = std::atof(next());
        else if (a == "--threads") o.threads = std::atoi(next());
        else if (a == "--posters") o.posters = std::atoi(next());
        else if (a == "--linger") o.linger = std::atof(next());
        else if (a == "--settle") o.settle = std::atof(next());
        else if (a == "--server-pid") o.serverPid = std::atoi(next());
        else if (a == "--timeline") o.timeline = true;
        else if (a == "--user") o.user = next();
        else if (a == "--password") o.password = next();
        else return false;
    }
    return o.port > 0 && o.port < 65536 && o.subscribers > 0 && o.rate > 0 && o.seconds > 0 && o.threads > 0 &&
           o.posters > 0 && o.linger >= 0 && o.settle >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s PORT [--host 127.0.0.1] [--subscribers N] [--rate R] [--seconds S] [--threads T]\n"
                     "       [--posters P] [--linger S] [--settle S] [--server-pid PID] [--timeline] [--user U] [--password P]\n",
                     argv[0]);
        return 2;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(o.port));
    // The load stays on this machine: loopback addresses only.
    if (inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "%s is not a loopback address (127.0.0.0/8)\n", o.host.c_str());
        return 2;
    }
    // Every subscription is a descriptor.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < static_cast<rlim_t>(o.subscribers) + 64) {
        std::fprintf(stderr, "open-file limit %llu is too low for %d subscribers\n",
                     static_cast<unsigned long long>(files.rlim_cur), o.subscribers);
        return 1;
    }

    const std::string authorization = "Authorization: Basic " + Base64(o.user + ":" + o.password) + "\r\n";
    const std::string subscribe = "GET /Media/Message HTTP/1.1\r\nHost: " + o.host + "\r\n" + authorization + "\r\n";
    const std::string change = "POST /Media/Dorivan/Monitor/setWindowConfig HTTP/1.1\r\nHost: " + o.host + "\r\n" +
                               authorization + "Content-Type: text/xml\r\nContent-Length: " +
                               std::to_string(kChange.size()) + "\r\n\r\n" + std::string(kChange);

    // Subscribe, spread over the receiver threads.
    const int threads = std::min(o.threads, o.subscribers);
    std::vector<ReceiverShard> shards(static_cast<size_t>(threads));
    std::vector<std::thread> receivers;
    const double setupDeadline = MonotonicSeconds() + 60 + o.subscribers / 200.0;
    for (int t = 0; t < threads; ++t) {
        shards[static_cast<size_t>(t)].epoll = epoll_create1(EPOLL_CLOEXEC);
        // Sized before the threads start: the receivers index it from epoll's data.
        shards[static_cast<size_t>(t)].subscribers.resize(
            static_cast<size_t>(o.subscribers / threads + (t < o.subscribers % threads ? 1 : 0)));
        shards[static_cast<size_t>(t)].receipts.reserve(
            static_cast<size_t>((o.subscribers / threads + 1) * (o.rate * o.seconds + 16)));
    }
    for (int t = 0; t < threads; ++t) receivers.emplace_back(ReceiverMain, std::ref(shards[static_cast<size_t>(t)]));
    {
        std::vector<std::thread> openers;
        for (int t = 0; t < threads; ++t) {
            int count = o.subscribers / threads + (t < o.subscribers % threads ? 1 : 0);
            openers.emplace_back(OpenSubscriptions, std::ref(shards[static_cast<size_t>(t)]), count,
                                 std::cref(address), std::cref(subscribe), setupDeadline);
        }
        for (auto& opener : openers) opener.join();
    }
    auto totals = [&](auto member) {
        long long sum = 0;
        for (auto& shard : shards) sum += (shard.*member).load();
        return sum;
    };
    while (MonotonicSeconds() < setupDeadline &&
           totals(&ReceiverShard::streaming) + totals(&ReceiverShard::refused) + totals(&ReceiverShard::failedConnects) <
               o.subscribers)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
    const long long streamingAtStart = totals(&ReceiverShard::streaming) - totals(&ReceiverShard::ended);

    // Post at the rate, each change in its own time slot: a few posters take
    // the slots in turn, so that one slow answer (the server saves each change
    // to disk first) does not push the later posts back.
    const long slots = static_cast<long>(o.seconds * o.rate);
    std::vector<Post> posts(static_cast<size_t>(slots));
    std::atomic<long> nextSlot{0};
    std::atomic<bool> postFailed{false};
    const double serverCpu0 = ProcessCpuSeconds(o.serverPid);
    const double ownCpu0 = OwnCpuSeconds();
    const double start = MonotonicSeconds();
    const double interval = 1.0 / o.rate;
    auto poster = [&] {
        for (;;) {
            long n = nextSlot.fetch_add(1);
            if (n >= slots || postFailed) return;
            double pause = start + static_cast<double>(n) * interval - MonotonicSeconds();
            if (pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause));
            // The server stopped answering in time: the rest is not posted.
            if (MonotonicSeconds() - start >= o.seconds + 5) return;
            Post& post = posts[static_cast<size_t>(n)];
            if (n == slots - 1) lastPostMs = NowUs() / 1000;
            post.status = PostChange(address, change, post.sentUs, post.answeredUs);
            if (post.status != 204) {
                std::fprintf(stderr, "post %ld answered %d\n", n, post.status);
                if (post.status == 0) postFailed = true;
            }
        }
    };
    {
        std::vector<std::thread> posters;
        for (int i = 0; i < o.posters; ++i) posters.emplace_back(poster);
        for (auto& p : posters) p.join();
    }
    // What the server has sent and this program has not read yet, as the
    // last post is answered: a large backlog here means the delays measured
    // are this program's (its receiver threads fell behind), not the server's.
    long long unreadBytes = 0;
    long long unreadSockets = 0;
    for (auto& shard : shards) {
        for (auto& s : shard.subscribers) {
            int unread = 0;
            if (s.fd >= 0 && !s.ended && ioctl(s.fd, FIONREAD, &unread) == 0 && unread > 0) {
                unreadBytes += unread;
                ++unreadSockets;
            }
        }
    }
    std::erase_if(posts, [](const Post& p) { return p.status != 204; });
    std::sort(posts.begin(), posts.end(), [](const Post& a, const Post& b) { return a.sentUs < b.sentUs; });
    const double postEnd = MonotonicSeconds();
    if (posts.empty()) {
        std::fprintf(stderr, "no change was accepted\n");
        stopReceivers = true;
        for (auto& r : receivers) r.join();
        return 1;
    }
    const double achieved = static_cast<double>(posts.size()) / (postEnd - start);

    // Wait for the deliveries still on their way, up to the linger time:
    // until every subscriber still there has a status of the last post's
    // time, as many receipts as expected have come, and no more come. (The
    // count alone would stop early: statuses that answer no post count too.)
    const long long expected = streamingAtStart * static_cast<long long>(posts.size());
    for (long long seen = -1; MonotonicSeconds() - postEnd < o.linger;) {
        const long long received = totals(&ReceiverShard::received);
        if (totals(&ReceiverShard::caughtUp) + totals(&ReceiverShard::ended) >= streamingAtStart &&
            received >= expected && received == seen)
            break;
        seen = received;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double lastWait = MonotonicSeconds() - postEnd;
    const double serverCpu1 = ProcessCpuSeconds(o.serverPid);
    const double ownCpu1 = OwnCpuSeconds();
    const double loadSeconds = MonotonicSeconds() - start;
    stopReceivers = true;
    for (auto& r : receivers) r.join();
    if (totals(&ReceiverShard::refused) > 0) {
        std::string first;
        for (auto& shard : shards)
            if (first.empty()) first = shard.refusal;
        std::printf("%lld subscriptions refused (the first answer: \"%s\")\n", totals(&ReceiverShard::refused),
                    first.c_str());
    }
    if (totals(&ReceiverShard::failedConnects) > 0)
        std::printf("%lld subscriptions could not connect\n", totals(&ReceiverShard::failedConnects));

    // Each event was built after its post arrived: the latest post sent before
    // the end of the event's millisecond raised it.
    std::vector<int64_t> sent;
    for (const Post& p : posts) sent.push_back(p.sentUs);
    std::vector<int64_t> delays;
    std::vector<int64_t> stampDelays;
    const size_t buckets = static_cast<size_t>(o.seconds) + 1;
    std::vector<std::vector<int64_t>> bySecond(buckets);
    long long unmatched = 0;
    for (auto& shard : shards) {
        for (const Receipt& r : shard.receipts) {
            auto it = std::lower_bound(sent.begin(), sent.end(), (r.stampMs + 1) * 1000);
            if (it == sent.begin()) {
                ++unmatched;
                continue;
            }
            --it;
            int64_t delay = r.receivedUs - *it;
            delays.push_back(delay);
            stampDelays.push_back(r.receivedUs - r.stampMs * 1000);
            if (o.timeline) {
                size_t second = static_cast<size_t>((*it - sent.front()) / 1000000);
                bySecond[std::min(second, buckets - 1)].push_back(delay);
            }
        }
    }
    std::sort(delays.begin(), delays.end());
    std::sort(stampDelays.begin(), stampDelays.end());
    std::vector<int64_t> answers;
    for (const Post& p : posts) answers.push_back(p.answeredUs - p.sentUs);
    std::sort(answers.begin(), answers.end());

    std::printf("subscribers %d (streaming %lld, ended early %lld), posts %zu at %.1f/s, receiver threads %d\n",
                o.subscribers, streamingAtStart, totals(&ReceiverShard::ended), posts.size(), achieved, threads);
    std::printf("deliveries %zu of %lld expected (%.1f%%)%s\n", delays.size(), expected,
                expected ? 100.0 * static_cast<double>(delays.size()) / static_cast<double>(expected) : 0.0,
                unmatched ? (" (" + std::to_string(unmatched) + " before the first post)").c_str() : "");
    std::printf("post-to-receipt latency: p50 %.1f ms  p99 %.1f ms  max %.1f ms\n", Percentile(delays, 0.50),
                Percentile(delays, 0.99), delays.empty() ? 0.0 : static_cast<double>(delays.back()) / 1000.0);
    std::printf("unread by the load generator at the last post: %.1f KiB in %lld subscriptions\n",
                static_cast<double>(unreadBytes) / 1024.0, unreadSockets);
    std::printf("event-time-to-receipt: p50 %.1f ms  p99 %.1f ms;  post answered in p50 %.1f ms  p99 %.1f ms\n",
                Percentile(stampDelays, 0.50), Percentile(stampDelays, 0.99), Percentile(answers, 0.50),
                Percentile(answers, 0.99));
    if (serverCpu0 >= 0 && serverCpu1 >= 0)
        std::printf("cpu over %.1f s of load (%.1f s after the last post): server %.2f s (%.0f%% of a core), "
                    "load generator %.2f s (%.0f%% of a core)\n",
                    loadSeconds, lastWait, serverCpu1 - serverCpu0, 100 * (serverCpu1 - serverCpu0) / loadSeconds,
                    ownCpu1 - ownCpu0, 100 * (ownCpu1 - ownCpu0) / loadSeconds);
    else
        std::printf("cpu over %.1f s of load: load generator %.2f s (%.0f%% of a core)\n", loadSeconds,
                    ownCpu1 - ownCpu0, 100 * (ownCpu1 - ownCpu0) / loadSeconds);
    if (o.timeline) {
        std::printf("%-8s %12s %10s %10s %10s\n", "post s", "deliveries", "p50 ms", "p99 ms", "max ms");
        for (size_t s = 0; s < buckets; ++s) {
            auto& v = bySecond[s];
            if (v.empty()) continue;
            std::sort(v.begin(), v.end());
            std::printf("%-8zu %12zu %10.1f %10.1f %10.1f\n", s, v.size(), Percentile(v, 0.5), Percentile(v, 0.99),
                        static_cast<double>(v.back()) / 1000.0);
        }
    }
    for (auto& shard : shards) {
        for (auto& s : shard.subscribers)
            if (s.fd >= 0) close(s.fd);
        close(shard.epoll);
    }
    return delays.empty() ? 1 : 0;
}
