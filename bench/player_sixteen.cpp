// Sixteen players at once, as a 4 x 4 wall: each receives a 1080p30 H.264
// stream from the recording-server peer, decodes it and draws it into its own
// 480 x 270 window (nearest-pixel scaling). Reports the pictures per second
// each player kept up and the process CPU time per picture drawn, over a
// steady window after the first key frames. bench/player_sixteen.sh runs it
// in rounds with its anchor (sixteen ffmpeg processes that receive, decode
// and scale the same way, counting their pictures).
//
//   build/bin/player_sixteen [players] [seconds] [clip.h264]
//
// The recording server runs on the cores in SOURCE_CORES (default 0-3,
// taskset); run this program itself under taskset on other cores.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/player/Player.h"
#include "platform/window/Window.h"

namespace {

// The source tree, for the recording-server peer: DORIVAN_SOURCE_DIR (set
// by bench/player_sixteen.sh), else taken from this file's path, which a
// cached build may have written relative to its build folder.
const std::string kSourceDir = [] {
    if (const char* dir = std::getenv("DORIVAN_SOURCE_DIR"); dir && *dir) return std::string(dir);
    std::string file = __FILE__;
    return file.substr(0, file.rfind("/bench/"));
}();

}  // namespace

int main(int argc, char** argv) {
    const int players = argc > 1 ? std::atoi(argv[1]) : 16;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    char folder[] = "/tmp/player-bench-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const std::string clip = argc > 3 ? argv[3] : std::string(folder) + "/clip.h264";
    const int frames = (seconds + 4) * 30;
    if (argc <= 3 && std::system(("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " +
                     std::to_string(frames) +
                     " -c:v libx264 -preset veryfast -bf 0 -g 30 -x264-params repeat-headers=1 -pix_fmt yuv420p " +
                     clip)
                        .c_str()) != 0)
        return 1;
    const char* sourceCores = std::getenv("SOURCE_CORES");
    const std::string pin = std::string("taskset -c ") + (sourceCores && *sourceCores ? sourceCores : "0-3") + " ";
    FILE* server = popen((pin + "/usr/bin/python3 " + kSourceDir + "/tests/support/recording_server.py --log " +
                          folder + "/server.log --lifetime " + std::to_string(seconds + 12))
                             .c_str(),
                         "r");
    int port = 0;
    if (!server || std::fscanf(server, "PORT %d", &port) != 1) return 1;

    struct Seat {
        std::unique_ptr<platform::Window> window;
        std::unique_ptr<pipeline::player::CNVRSDK> player;
        std::atomic<int> pictures{0};
    };
    std::vector<Seat> seats(players);
    for (int i = 0; i < players; ++i) {
        auto& seat = seats[i];
        seat.window = std::make_unique<platform::Window>(platform::WindowOptions{.width = 480, .height = 270});
        seat.player = std::make_unique<pipeline::player::CNVRSDK>();
        // Pictures are counted as they are drawn, as a wall's control sees
        // them; a host that took them through the image callback would get
        // each one whole, converted at full size.
        seat.player->SetAfterRenderCallBack(&seat.pictures, [](void* u, cairo_t*) {
            ++*static_cast<std::atomic<int>*>(u);
            return 0;
        });
        seat.player->SetRenderInfo({0, seat.window.get(), 0, 0, 480, 270});
        pipeline::player::NvrMediaConfig source{};
        source.playerMode = pipeline::player::kModeServerLive;
        std::snprintf(source.host, sizeof source.host, "127.0.0.1");
        std::snprintf(source.path, sizeof source.path, "/stream?clip=%s&pace=33&end=hold", clip.c_str());
        source.httpPort = port;
        source.connectTimeout = 5;
        seat.player->SetNVRMediaConfig(source);
        if (!seat.player->Connect() || !seat.player->StartStream()) return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // first key frames, decoder start-up
    std::vector<int> start(players);
    for (int i = 0; i < players; ++i) start[i] = seats[i].pictures;
    const std::clock_t cpuStart = std::clock();
    const auto wallStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    std::vector<double> rates(players);
    int total = 0;
    for (int i = 0; i < players; ++i) {
        const int got = seats[i].pictures - start[i];
        total += got;
        rates[i] = got / wall;
    }
    for (auto& seat : seats) seat.player->Disconnect();
    pclose(server);
    std::sort(rates.begin(), rates.end());
    std::printf("players %d, %d cores, %.1f s\n", players, static_cast<int>(std::thread::hardware_concurrency()), wall);
    std::printf("pictures/s per player: min %.1f median %.1f max %.1f (stream: 30)\n", rates.front(),
                rates[rates.size() / 2], rates.back());
    const double ours = total ? cpu * 1000 / total : 0.0;
    std::printf("CPU per picture: %.3f ms (receive, decode, draw at 480x270), %d pictures\n", ours, total);
    std::system(("rm -rf " + std::string(folder)).c_str());
    return 0;
}
