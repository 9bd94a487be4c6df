// Sixteen threads putting 480x270 pictures into sixteen X windows, as the
// display program's controls do, on an Xvfb of its own started without
// MIT-SHM (and with it): pictures put per second per thread and CPU per
// picture (this process's and the X server's apart). The sides take turns in
// every round:
//   presenter  XPicturePresenter over the connection (one X connection the 16 share)
//   shm        XPicturePresenter with shared memory (only where the server has MIT-SHM)
//   own16      the anchor: plain XCB, 16 connections (one a thread, as 16 ffplay
//              windows have), each picture's pieces put then checked: one round trip a picture
//   one1       plain XCB, one shared connection, put then checked, the threads
//              writing at once: the presenter's plain path before its send lock
//   one1-nock  as one1 without the check (a sync every 30 pictures): what the round trip costs
//   one1-buf   as one1 with a 1 MB socket send buffer: what the write/read turns cost
// Usage: x_picture_put [seconds per side (3)] [rounds (3)] [pace: 0 as fast as
// they can, else pictures a second per thread (0)] [shm: 0 without MIT-SHM, 1 with, 2 both (2)]
#include "platform/window/XPicturePresenter.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex sharedSendLock;
constexpr int kThreads = 16, kWidth = 480, kHeight = 270;

// Steady clock, so that a change of the system time cannot stretch or shrink a measured interval.
// The zero point is arbitrary: only differences between two calls mean anything.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User plus system time of this whole process, with its threads summed, so the figure can grow by
// more than a second per second. RUSAGE_SELF leaves out the Xvfb child, which ProcessCpu reads
// separately.
double OwnCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds another process has used so far, from its /proc stat line. Gives 0 when the line
// cannot be read or is too short.
double ProcessCpu(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or parentheses, so
    // counting starts after the last ')'.
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    // Skips ") ", which makes fields[0] the process state, the third field of the line. User and
    // system time, the 14th and 15th, are then fields[11] and fields[12], both in clock ticks.
    size_t at = close + 2;
    while (at < all.size()) {
        const size_t end = all.find(' ', at);
        fields.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (fields.size() < 13) return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Owns one X server process: the constructor returns once the server has reported its display
// number or the pipe has closed, and the destructor ends it. A server that never came up leaves
// display as ":", which main tests for.
struct Xvfb {
    pid_t pid = -1;
    std::string display;
    explicit Xvfb(bool shm) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(pipeFds[0]);
            // Must outlive args, which keeps only the pointer. The descriptor stays open across
            // the exec, so the server can write its display number to it.
            const std::string fd = std::to_string(pipeFds[1]);
            std::vector<const char*> args{"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
                                          "-nolisten", "tcp", "-noreset"};
            if (!shm) {
                args.push_back("-extension");
                args.push_back("MIT-SHM");
            }
            args.push_back(nullptr);
            const int devnull = ::open("/dev/null", O_WRONLY);
            dup2(devnull, 2);
            execvp("Xvfb", const_cast<char* const*>(args.data()));
            // _exit rather than exit: the child has a copy of the parent's stdio buffers, and
            // flushing them here could print main's header line a second time.
            _exit(127);
        }
        // The parent has to drop its write end before reading. Otherwise a child that fails to
        // start would never produce end of file, and the read below would block for good.
        close(pipeFds[1]);
        char number[32] = {};
        size_t got = 0;
        // Reads until the newline that ends the number, since a pipe may deliver it in parts. The
        // last byte of the zeroed array is never written, so the text stays terminated.
        while (got < sizeof number - 1) {
            const ssize_t n = read(pipeFds[0], number + got, sizeof number - 1 - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            if (std::memchr(number, '\n', got) != nullptr) break;
        }
        close(pipeFds[0]);
        char name[40];
        // Cuts at the newline: "99\n" becomes ":99", and an empty read becomes ":".
        std::snprintf(name, sizeof name, ":%.*s", static_cast<int>(strcspn(number, "\n")), number);
        display = std::string(name);
    }
    ~Xvfb() {
        if (pid > 0) {
            // Waiting after the signal reaps the child, and it also means the first server is gone
            // before main's loop starts the second.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The plain put of one picture over `c`: pieces of whole rows, each fitting
// one request, then (if `check`) a round trip for their outcome.
struct PlainPutter {
    xcb_connection_t* c;
    xcb_window_t window;
    xcb_gcontext_t gc;
    // One cookie per piece, allocated once and overwritten by each Put.
    std::vector<xcb_void_cookie_t> cookies;
    size_t rowsPerPiece;
    PlainPutter(xcb_connection_t* connection, xcb_window_t w) : c(connection), window(w) {
        gc = xcb_generate_id(c);
        const uint32_t noExposures = 0;
        xcb_create_gc(c, gc, window, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
        // The limit comes in units of four bytes, hence the factor.
        const size_t largest = static_cast<size_t>(xcb_get_maximum_request_length(c)) * 4;
        const size_t stride = kWidth * 4;
        // 24 bytes are the fixed part of a PutImage request. With a limit of 65535 units, 262140
        // bytes, (262140 - 24) / 1920 gives 136 rows a piece; at least one row is taken so that
        // Put's loop advances.
        rowsPerPiece = std::max<size_t>(1, (largest - 24) / stride);
        // Rounded up to the number of passes Put's loop makes, as Put indexes cookies without a
        // bounds check. For 136 rows a piece: (270 + 135) / 136 = 2.
        cookies.resize((kHeight + rowsPerPiece - 1) / rowsPerPiece);
    }
    bool Put(const uint8_t* pixels, bool check, std::mutex* sendLock) {
        const size_t stride = kWidth * 4;
        size_t count = 0;
        std::unique_lock<std::mutex> sending;
        if (sendLock != nullptr) sending = std::unique_lock(*sendLock);
        for (size_t row = 0; row < kHeight; row += rowsPerPiece) {
            // The last piece takes what is left: pieces of 136 rows go out as 136 and 134.
            const size_t take = std::min(rowsPerPiece, kHeight - row);
            const auto request = check ? xcb_put_image_checked : xcb_put_image;
            cookies[count++] = request(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc, kWidth, static_cast<uint16_t>(take), 0,
                                       static_cast<int16_t>(row), 0, 24, static_cast<uint32_t>(take * stride),
                                       pixels + row * stride);
        }
        // A lock, if given, covers just the sending of the pieces. Held through the check, it
        // would make the other threads wait for this one's round trip.
        if (sending.owns_lock()) sending.unlock();
        bool ok = true;
        if (check)
            while (count > 0) {
                // Newest cookie first: its check waits for the server to get past the last piece,
                // by which time the outcome of the earlier ones is known too. Checking in sending
                // order could cost a round trip for each piece.
                xcb_generic_error_t* error = xcb_request_check(c, cookies[--count]);
                // No early exit on an error, so the remaining cookies are still checked and their
                // errors freed.
                if (error != nullptr) ok = false;
                std::free(error);
            }
        return ok;
    }
};

// One side's figures for one round; the CPU figures are in microseconds.
struct Result {
    std::vector<double> perThread;  // puts a second
    double ownCpuPerPut = 0, serverCpuPerPut = 0;
};

// Runs `body(i, stop)` on 16 threads for `seconds` after a half-second warm-up;
// body returns the pictures it put after warm-up through `counts[i]`.
template <typename Body>
Result Measure(pid_t server, double seconds, Body body) {
    std::atomic<bool> stop{false}, counting{false};
    // Sized once and never grown, because atomics cannot be moved.
    std::vector<std::atomic<long>> counts(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { body(i, stop, counting, counts[static_cast<size_t>(i)]); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Baselines are taken after the warm-up, so connecting and the first pictures stay out of the
    // CPU figures.
    const double cpu0 = OwnCpu(), server0 = ProcessCpu(server), t0 = Now();
    counting = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    counting = false;
    // Read before stop is set, which keeps the threads' closing work out of the figures.
    const double cpu1 = OwnCpu(), server1 = ProcessCpu(server), t1 = Now();
    stop = true;
    // The threads hold references to the locals above, so they must end before this function
    // returns; the counts are final from here on.
    for (auto& t : threads) t.join();
    Result r;
    long total = 0;
    for (auto& n : counts) {
        // Divides by the time that really passed, as a sleep may overrun the seconds asked for.
        r.perThread.push_back(static_cast<double>(n.load()) / (t1 - t0));
        total += n.load();
    }
    // main relies on this order: front is the slowest thread, back the fastest.
    std::sort(r.perThread.begin(), r.perThread.end());
    if (total > 0) {
        // For example, 3 s of CPU over 30000 pictures is 100 microseconds each.
        r.ownCpuPerPut = (cpu1 - cpu0) / static_cast<double>(total) * 1e6;
        r.serverCpuPerPut = (server1 - server0) / static_cast<double>(total) * 1e6;
    }
    return r;
}

// Waits for the next slot of `pace` a second (none when 0).
struct Pacer {
    double pace, next = Now();
    void Wait() {
        if (pace <= 0) return;
        // Slots follow a fixed schedule instead of counting from now, so a small delay is made up.
        // At 25 a second a slot is 0.04 s: 0.03 s late goes on at once and keeps the schedule,
        // 0.05 s late starts a new one.
        next += 1.0 / pace;
        const double wait = next - Now();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        else if (wait < -1.0 / pace) next = Now();  // behind by more than a slot: do not catch up in a burst
    }
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const double pace = argc > 3 ? std::atof(argv[3]) : 0;
    const int shmChoice = argc > 4 ? std::atoi(argv[4]) : 2;
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("x_picture_put: %d threads, %dx%d, %.1f s a side, %d rounds, %s; load %.2f\n", kThreads, kWidth,
                kHeight, seconds, rounds, pace > 0 ? (std::to_string(static_cast<int>(pace)) + "/s each").c_str() : "as fast as they can",
                load[0]);
    for (int shm = 0; shm < 2; ++shm) {
        if (shmChoice != 2 && shm != shmChoice) continue;
        Xvfb server(shm != 0);
        if (server.display == ":") {
            std::fprintf(stderr, "Xvfb did not start\n");
            return 1;
        }
        // This connection creates the windows, and the server destroys them when it closes, so it
        // stays open until the sides have run.
        xcb_connection_t* setup = xcb_connect(server.display.c_str(), nullptr);
        if (xcb_connection_has_error(setup)) {
            std::fprintf(stderr, "cannot reach %s\n", server.display.c_str());
            return 1;
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(setup)).data;
        std::vector<xcb_window_t> windows;
        for (int i = 0; i < kThreads; ++i) {
            const xcb_window_t w = xcb_generate_id(setup);
            // Values must stand in the order of their mask bits: back pixel first, then
            // override-redirect.
            const uint32_t values[] = {screen->black_pixel, 1};
            // A 4 by 4 grid that exactly fills the 1920x1080 screen, so no window covers another.
            // Window 5 sits at 480,270.
            xcb_create_window(setup, XCB_COPY_FROM_PARENT, w, screen->root, static_cast<int16_t>((i % 4) * kWidth),
                              static_cast<int16_t>((i / 4) * kHeight), kWidth, kHeight, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                              XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
            xcb_map_window(setup, w);
            windows.push_back(w);
        }
        // A round trip: once the reply is here, the server has handled the creates and maps, and
        // other connections can use the window ids.
        std::free(xcb_get_input_focus_reply(setup, xcb_get_input_focus(setup), nullptr));

        using Side = std::function<void(int, std::atomic<bool>&, std::atomic<bool>&, std::atomic<long>&)>;
        std::vector<std::pair<std::string, Side>> sides;
        auto presenterSide = [&](platform::XPicturePresenter::Transfer transfer) {
            // transfer is captured by value because the outer call has returned by the time a
            // thread runs this.
            return [&, transfer](int i, std::atomic<bool>& stop, std::atomic<bool>& counting, std::atomic<long>& n) {
                platform::XPicturePresenter p(server.display, windows[static_cast<size_t>(i)], transfer);
                uint8_t* pixels = p.Buffer(kWidth, kHeight);
                if (pixels == nullptr) return;
                Pacer pacer{pace};
                for (uint32_t k = 0; !stop; ++k) {
                    std::memset(pixels, static_cast<int>(k), kWidth * 4);  // a row that changes
                    // A failed put ends this thread alone; its count stops, which shows up as a
                    // low min/s.
                    if (!p.Put()) return;
                    if (counting) ++n;
                    pacer.Wait();
                }
            };
        };
        sides.emplace_back("presenter", presenterSide(platform::XPicturePresenter::Transfer::Connection));
        if (shm) sides.emplace_back("shm", presenterSide(platform::XPicturePresenter::Transfer::Any));
        auto plainSide = [&](bool ownConnections, bool check, int sendBuffer = 0, bool sendLock = false) {
            return [&, ownConnections, check, sendBuffer, sendLock](int i, std::atomic<bool>& stop, std::atomic<bool>& counting,
                                              std::atomic<long>& n) {
                static std::mutex sharedLock;
                // These statics belong to one lambda, so every side made by plainSide uses the
                // same pair, not one pair per side.
                static std::shared_ptr<xcb_connection_t> shared;
                std::shared_ptr<xcb_connection_t> c;
                if (ownConnections) {
                    c.reset(xcb_connect(server.display.c_str(), nullptr), xcb_disconnect);
                } else {
                    // The first thread to arrive connects while the others wait, then each takes
                    // its own reference.
                    std::lock_guard guard(sharedLock);
                    if (shared == nullptr) {
                        shared.reset(xcb_connect(server.display.c_str(), nullptr), xcb_disconnect);
                        if (sendBuffer > 0)
                            setsockopt(xcb_get_file_descriptor(shared.get()), SOL_SOCKET, SO_SNDBUF, &sendBuffer,
                                       sizeof sendBuffer);
                    }
                    c = shared;
                }
                PlainPutter putter(c.get(), windows[static_cast<size_t>(i)]);
                std::vector<uint8_t> pixels(kWidth * 4 * kHeight);
                Pacer pacer{pace};
                for (uint32_t k = 0; !stop; ++k) {
                    // The fill value is the low byte of k, so it repeats after 256 pictures.
                    std::memset(pixels.data(), static_cast<int>(k), kWidth * 4);
                    if (!putter.Put(pixels.data(), check, sendLock ? &sharedSendLock : nullptr)) return;
                    // Without checks nothing else waits for the server, so this bounds how many
                    // pictures can be under way. It falls on k = 29, 59 and so on.
                    if (!check && k % 30 == 29)
                        std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
                    if (counting) ++n;
                    pacer.Wait();
                }
                xcb_free_gc(c.get(), putter.gc);
                // Waits until the server has worked through what this thread sent, so that
                // leftovers do not run into the next side's measurement.
                std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
                c.reset();
                std::lock_guard guard(sharedLock);
                // Drops the static reference; the connection closes when the last thread lets go
                // of its own. The next side then connects afresh, without which one1-buf would
                // find a connection already there and never set its send buffer.
                shared.reset();
            };
        };
        sides.emplace_back("own16", plainSide(true, true));
        sides.emplace_back("one1", plainSide(false, true));
        sides.emplace_back("one1-nock", plainSide(false, false));
        sides.emplace_back("one1-buf", plainSide(false, true, 1 << 20));

        std::map<std::string, std::vector<Result>> results;
        // Running each side once per round spreads a slow change in the machine's load over all of
        // them, instead of charging it to one.
        for (int round = 0; round < rounds; ++round)
            for (auto& [name, side] : sides) results[name].push_back(Measure(server.pid, seconds, side));
        std::printf("\nXvfb %s MIT-SHM (%s): medians of %d rounds\n", shm ? "with" : "without",
                    server.display.c_str(), rounds);
        std::printf("%-10s %9s %9s %9s %9s %14s %14s\n", "side", "min/s", "median/s", "max/s", "total/s",
                    "own us/put", "server us/put");
        for (auto& [name, side] : sides) {
            auto& rs = results[name];
            // Takes the upper middle for an even count: of four rounds, the third smallest. Each
            // column gets its own median, so the numbers in one row may come from different
            // rounds.
            auto median = [&](auto value) {
                std::vector<double> v;
                for (auto& r : rs) v.push_back(value(r));
                std::sort(v.begin(), v.end());
                return v[v.size() / 2];
            };
            std::printf("%-10s %9.1f %9.1f %9.1f %9.1f %14.0f %14.0f\n", name.c_str(),
                        median([](const Result& r) { return r.perThread.front(); }),
                        median([](const Result& r) { return r.perThread[kThreads / 2]; }),
                        median([](const Result& r) { return r.perThread.back(); }), median([](const Result& r) {
                            double sum = 0;
                            for (double x : r.perThread) sum += x;
                            return sum;
                        }),
                        median([](const Result& r) { return r.ownCpuPerPut; }),
                        median([](const Result& r) { return r.serverCpuPerPut; }));
        }
        // Closed while the server still runs; the Xvfb destructor follows at the end of this loop
        // pass.
        xcb_disconnect(setup);
    }
    getloadavg(load, 3);
    std::printf("load after %.2f\n", load[0]);
    return 0;
}
