// The library as the host sees it: libpalisvar.so loaded with dlopen and
// driven through its three exports, closed under load.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/Loopback.h"
#include "tests/support/TestFolder.h"


namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using CreateFn = void* (*)();
using StartFn = int (*)(void*);
using CloseFn = void (*)(void*);

// Loads the built library, starts a server on a port the system picks, and closes it while 200
// clients are connected. The port is learned from the server's trace: PortFromTrace rereads the
// files in the log folder every 10 ms, up to 500 times, and gives 0 if the listen line never
// shows. Half the clients have asked for a large file and half have sent only part of a request;
// the close must return and end all their connections.
uint16_t PortFromTrace(const fs::path& folder) {
    const std::string listen = "Listen 127.0.0.1:";
    for (int i = 0; i < 500; ++i) {
        for (auto& entry : fs::directory_iterator(folder)) {
            std::ifstream in(entry.path());
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            size_t at = text.find(listen);
            if (at != std::string::npos) return static_cast<uint16_t>(std::stoi(text.substr(at + listen.size())));
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

TEST(Exports, NullHandlesAndCloseUnderLoad) {
    fs::path lib = fs::path(DORIVAN_BINARY_DIR) / "lib" / "libpalisvar.so";
    if (!fs::exists(lib)) GTEST_SKIP() << "libpalisvar.so is not built";
    fs::path dir = fs::temp_directory_path() / ("dorivan-exports-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "webroot");
    // PortFromTrace lists this folder right after the start, and directory_iterator throws if it
    // does not exist.
    fs::create_directories(dir / "root" / "c" / "WallLog");
    testing_support::PointServerSettingsAt(dir);
    std::ofstream(dir / "config.xml")
        << "<Configuration><DorivanServer><Enable>1</Enable><IPAddress>127.0.0.1</IPAddress>"
           "<TCPPort>0</TCPPort><RootDir><DirPath>webroot</DirPath></RootDir></DorivanServer></Configuration>";
    std::ofstream(dir / "webroot" / "big.bin") << std::string(4 << 20, 'z');

    void* library = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto create = reinterpret_cast<CreateFn>(dlsym(library, "lWALLCreate"));
    auto start = reinterpret_cast<StartFn>(dlsym(library, "lWALLStart"));
    // This local name hides the socket call, which is why descriptors below are closed with
    // ::close.
    auto close = reinterpret_cast<CloseFn>(dlsym(library, "lWALLClose"));
    ASSERT_TRUE(create && start && close);
    EXPECT_EQ(start(nullptr), 0);
    close(nullptr);

    void* server = create();
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(start(server), 1);
    uint16_t port = PortFromTrace(dir / "root" / "c" / "WallLog");
    ASSERT_NE(port, 0);

    std::vector<int> peers;
    for (int i = 0; i < 200; ++i) {
        int fd = testing_support::ConnectLoopback(port);
        ASSERT_GE(fd, 0);
        // Odd clients ask for the whole 4 MiB file; even ones stop inside the request line, so
        // their request is never complete.
        const char* request = i % 2 ? "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /big.bin HT";
        ::send(fd, request, std::strlen(request), MSG_NOSIGNAL);
        peers.push_back(fd);
    }
    // Every connection has been taken in once its first byte of answer (or nothing) can arrive.
    char byte;
    // Starts at 1 and steps by 2 because the even clients sent no complete request, and a blocking
    // recv on them could hang.
    for (size_t i = 1; i < peers.size(); i += 2) ASSERT_EQ(::recv(peers[i], &byte, 1, 0), 1);

    auto closed = std::async(std::launch::async, [&] { close(server); });
    ASSERT_EQ(closed.wait_for(60s), std::future_status::ready) << "lWALLClose did not return";
    // Every peer sees its connection end.
    for (int fd : peers) {
        char buf[65536];
        ssize_t n;
        pollfd p{fd, POLLIN, 0};
        // Reads past data still buffered until recv gives 0 for an orderly end or -1 for a reset;
        // 20 seconds with neither data nor an end fails the test.
        do {
            ASSERT_GT(::poll(&p, 1, 20000), 0);
            n = ::recv(fd, buf, sizeof buf, 0);
        } while (n > 0);
        ::close(fd);
    }
    fs::remove_all(dir);
}

}  // namespace
