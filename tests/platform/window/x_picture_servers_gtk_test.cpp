// Pictures put into X windows on servers of the test's own (Xvfb), one
// server per case: without MIT-SHM every picture still shows; a process's
// presenters, however many, take one of the server's client slots and one
// window's going fails no other presenter; a connection the server ends is
// replaced and the pictures go on; and memory shared with the server leaves
// nothing behind when the process is killed.
#include "platform/window/XPicturePresenter.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/Host.h"
#include "platform/window/NativeWindowGtk.h"
#include "tests/support/GtkScreen.h"
#include "tests/support/RunCommand.h"
#include "tests/support/XServer.h"

namespace {

using platform::XPicturePresenter;
using tests::ScreenPixel;
using tests::Spin;

gboolean PaintGreen(GtkWidget*, cairo_t* cr, gpointer drawn) {
    cairo_set_source_rgb(cr, 0, 1, 0);
    cairo_paint(cr);
    *static_cast<bool*>(drawn) = true;
    return FALSE;
}

// An X server of `command`'s own and a shown 200x100 window at (20, 20) on
// it, painted green by GTK; `extra` more windows beside it.
struct Screen {
    testing_support::XServer server{"x-servers"};
    GtkWidget* top = nullptr;
    std::vector<GtkWidget*> areas;
    std::string display;

    bool Start(const std::string& command, int count = 1) {
        if (!server.Start(command)) return false;
        ::setenv("DISPLAY", server.Display().c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        if (!gtk_init_check(nullptr, nullptr)) return false;
        top = gtk_window_new(GTK_WINDOW_POPUP);
        gtk_window_move(GTK_WINDOW(top), 0, 0);
        gtk_window_set_default_size(GTK_WINDOW(top), 400, 300);
        GtkWidget* fixed = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(top), fixed);
        for (int i = 0; i < count; ++i) {
            GtkWidget* area = gtk_drawing_area_new();
            gtk_widget_set_size_request(area, 200, 100);
            auto* flag = new bool(false);
            g_signal_connect_data(area, "draw", G_CALLBACK(PaintGreen), flag,
                                  [](gpointer p, GClosure*) { delete static_cast<bool*>(p); }, GConnectFlags{});
            gtk_fixed_put(GTK_FIXED(fixed), area, 20, 20 + 120 * i);
            areas.push_back(area);
            flags.push_back(flag);
        }
        gtk_widget_show_all(top);
        if (!Spin([&] {
                for (bool* f : flags)
                    if (!*f) return false;
                return true;
            }))
            return false;
        display = platform::gtk::DisplayName(areas[0]);
        return true;
    }
    uint32_t Window(size_t i) const { return platform::gtk::NativeWindowId(areas[i]); }
    ~Screen() {
        if (top != nullptr) gtk_widget_destroy(top);
    }

private:
    std::vector<bool*> flags;
};

void FillWith(uint8_t* pixels, int stride, int width, int height, uint32_t rgb) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = pixels + y * stride + x * 4;
            p[0] = rgb & 0xFF;
            p[1] = (rgb >> 8) & 0xFF;
            p[2] = (rgb >> 16) & 0xFF;
            p[3] = 0;
        }
}

// Segments of /proc/sysvipc/shm made by process `pid`.
std::vector<std::string> SegmentsOf(pid_t pid) {
    std::vector<std::string> found;
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);  // the heads
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string key, id, perms, size, cpid;
        fields >> key >> id >> perms >> size >> cpid;
        if (cpid == std::to_string(pid)) found.push_back(line);
    }
    return found;
}

TEST(XPictureServers, EveryPictureShowsOnAServerWithoutSharedMemory) {
    Screen screen;
    if (!screen.Start("Xvfb -screen 0 400x300x24 -nolisten tcp -extension MIT-SHM")) GTEST_SKIP() << "no Xvfb";
    for (const auto transfer : {XPicturePresenter::Transfer::Any, XPicturePresenter::Transfer::SegmentOnly}) {
        XPicturePresenter presenter(screen.display, screen.Window(0), transfer);
        ASSERT_TRUE(presenter.Ok()) << presenter.Problem();
        EXPECT_FALSE(presenter.SharedMemory());
        // Each picture, of each size, is on the screen when Put returns.
        const uint32_t colours[] = {0xFF0000, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0x808080};
        int round = 0;
        for (const uint32_t colour : colours) {
            const int width = round % 2 == 0 ? 200 : 150, height = round % 3 == 0 ? 100 : 60;
            ++round;
            uint8_t* pixels = presenter.Buffer(width, height);
            ASSERT_NE(pixels, nullptr);
            FillWith(pixels, presenter.Stride(), width, height, colour);
            ASSERT_TRUE(presenter.Put()) << std::hex << colour;
            EXPECT_EQ(ScreenPixel(20, 20), colour);
            EXPECT_EQ(ScreenPixel(20 + width - 1, 20 + height - 1), colour);
        }
        EXPECT_FALSE(presenter.SharedMemory());
    }
}

// Without shared memory a program's presenters spread over a few
// connections, never one each, and every one's pictures reach the screen.
TEST(XPictureServers, WithoutSharedMemoryAPrograms300PresentersTakeAFewClientSlots) {
    Screen screen;
    if (!screen.Start("Xvfb -screen 0 400x300x24 -nolisten tcp -extension MIT-SHM")) GTEST_SKIP() << "no Xvfb";
    constexpr int kPresenters = 300;
    std::vector<std::unique_ptr<XPicturePresenter>> presenters;
    for (int i = 0; i < kPresenters; ++i) {
        presenters.push_back(std::make_unique<XPicturePresenter>(screen.display, screen.Window(0)));
        ASSERT_TRUE(presenters.back()->Ok()) << "presenter " << i << ": " << presenters.back()->Problem();
    }
    EXPECT_GE(XPicturePresenter::OpenConnections(), 1);
    EXPECT_LE(XPicturePresenter::OpenConnections(), 8);
    const std::string info = testing_support::RunCommand("DISPLAY=" + screen.display + " xdpyinfo 2>&1 | head -3");
    EXPECT_NE(info.find("name of display"), std::string::npos) << info;
    for (int i = 0; i < kPresenters; i += 7) {
        XPicturePresenter& p = *presenters[static_cast<size_t>(i)];
        EXPECT_FALSE(p.SharedMemory());
        uint8_t* pixels = p.Buffer(200, 100);
        ASSERT_NE(pixels, nullptr);
        const uint32_t colour = 0x800000u + static_cast<uint32_t>(i);
        FillWith(pixels, p.Stride(), 200, 100, colour);
        ASSERT_TRUE(p.Put()) << "presenter " << i;
        EXPECT_EQ(ScreenPixel(20, 20), colour) << "presenter " << i;
        EXPECT_EQ(ScreenPixel(219, 119), colour) << "presenter " << i;
    }
    presenters.clear();
    EXPECT_EQ(XPicturePresenter::OpenConnections(), 0);
}

TEST(XPictureServers, APrograms300PresentersTakeOneClientSlotAndAGoneWindowFailsOnlyItsOwn) {
    Screen screen;
    // The server's default: 256 clients.
    if (!screen.Start("Xvfb -screen 0 400x300x24 -nolisten tcp", 2)) GTEST_SKIP() << "no Xvfb";
    const uint32_t kept = screen.Window(0), going = screen.Window(1);
    ASSERT_NE(kept, 0u);
    ASSERT_NE(going, 0u);
    constexpr int kPresenters = 300;
    std::vector<std::unique_ptr<XPicturePresenter>> presenters;
    for (int i = 0; i < kPresenters; ++i) {
        presenters.push_back(std::make_unique<XPicturePresenter>(screen.display, i % 10 == 0 ? going : kept));
        ASSERT_TRUE(presenters.back()->Ok()) << "presenter " << i << ": " << presenters.back()->Problem();
    }
    EXPECT_EQ(XPicturePresenter::OpenConnections(), 1);
    // Another client still connects.
    const std::string info = testing_support::RunCommand("DISPLAY=" + screen.display + " xdpyinfo 2>&1 | head -3");
    EXPECT_NE(info.find("name of display"), std::string::npos) << info;

    // Every presenter puts pictures from a thread of its own while the
    // window of every tenth goes: those fail, and nothing else does.
    std::atomic<bool> windowGone{false};
    std::atomic<int> keptFailures{0}, goingFailuresAfter{0}, keptPuts{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kPresenters; ++i)
        threads.emplace_back([&, i] {
            XPicturePresenter& p = *presenters[static_cast<size_t>(i)];
            const bool onGoing = i % 10 == 0;
            for (int n = 0; n < 6; ++n) {
                const int width = 100 + (n % 2) * 50, height = 50 + (n % 3) * 20;
                uint8_t* pixels = p.Buffer(width, height);
                if (pixels == nullptr) {
                    if (!onGoing) ++keptFailures;
                    continue;
                }
                FillWith(pixels, p.Stride(), width, height, 0xFF0000 + static_cast<uint32_t>(i));
                const bool wasGone = windowGone;
                const bool put = p.Put();
                if (!onGoing) {
                    if (put) ++keptPuts;
                    else ++keptFailures;
                } else if (wasGone && put) {
                    ++goingFailuresAfter;  // counts puts that should have failed
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gtk_widget_destroy(screen.areas[1]);
    gdk_display_sync(gdk_display_get_default());
    windowGone = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(keptFailures.load(), 0);
    EXPECT_EQ(keptPuts.load(), 270 * 6);
    EXPECT_EQ(goingFailuresAfter.load(), 0);
    // The kept window's presenters still draw, on the connection still open.
    XPicturePresenter& last = *presenters[1];
    uint8_t* pixels = last.Buffer(200, 100);
    ASSERT_NE(pixels, nullptr);
    FillWith(pixels, last.Stride(), 200, 100, 0x0000FF);
    EXPECT_TRUE(last.Put());
    EXPECT_EQ(ScreenPixel(60, 60), 0x0000FFu);
    presenters.clear();
    EXPECT_EQ(XPicturePresenter::OpenConnections(), 0);
}

// The server ends the presenters' connections (KillClient, from another
// client, as an administrator's tool does): each presenter, of each kind of
// transfer, moves to a new connection by itself and puts its pictures again,
// the one it had filled before the end too; the toolkit's connection is
// untouched.
TEST(XPictureServers, PresentersWhoseConnectionTheServerEndsGoOnPuttingPictures) {
    // As the programs do: the server's end of a connection fails the next
    // write on it, which must not end the process.
    ASSERT_EQ(platform::IgnoreBrokenPipe(), 0);
    Screen screen;
    if (!screen.Start("Xvfb -screen 0 400x300x24 -nolisten tcp", 2)) GTEST_SKIP() << "no Xvfb";
    struct Row {
        size_t window;
        XPicturePresenter::Transfer transfer;
        int x, y;  // a pixel of its window on the screen
    };
    const Row rows[] = {{0, XPicturePresenter::Transfer::Any, 30, 30},
                        {0, XPicturePresenter::Transfer::Any, 30, 30},
                        {1, XPicturePresenter::Transfer::Connection, 30, 150},
                        {1, XPicturePresenter::Transfer::SegmentOnly, 30, 150}};
    std::vector<std::unique_ptr<XPicturePresenter>> presenters;
    for (const Row& row : rows) {
        presenters.push_back(std::make_unique<XPicturePresenter>(screen.display, screen.Window(row.window),
                                                                 row.transfer));
        ASSERT_TRUE(presenters.back()->Ok()) << presenters.back()->Problem();
    }
    auto put = [&](size_t i, uint32_t colour) {
        XPicturePresenter& p = *presenters[i];
        uint8_t* pixels = p.Buffer(200, 100);
        if (pixels == nullptr) return false;
        FillWith(pixels, p.Stride(), 200, 100, colour);
        return p.Put() && ScreenPixel(rows[i].x, rows[i].y) == colour;
    };
    for (size_t i = 0; i < presenters.size(); ++i) ASSERT_TRUE(put(i, 0x100000u * (i + 1))) << "presenter " << i;
    const int connections = XPicturePresenter::OpenConnections();

    // The last presenter has its picture ready when the connection ends.
    XPicturePresenter& waiting = *presenters.back();
    FillWith(waiting.Buffer(200, 100), waiting.Stride(), 200, 100, 0x00FFFF);
    const std::string killer = "/usr/bin/python3 " DORIVAN_SOURCE_DIR "/tests/support/xclients.py kill-windowless " +
                               screen.display + " " + std::to_string(::getpid()) + " 2>&1";
    const std::string ended = testing_support::RunCommand(killer);
    ASSERT_GE(std::atoi(ended.c_str()), 1) << ended;

    ASSERT_TRUE(waiting.Put());
    EXPECT_EQ(ScreenPixel(30, 150), 0x00FFFFu);
    for (size_t i = 0; i < presenters.size(); ++i) {
        SCOPED_TRACE("presenter " + std::to_string(i));
        for (uint32_t n = 0; n < 3; ++n) EXPECT_TRUE(put(i, 0x808000u + 0x10u * static_cast<uint32_t>(i) + n));
    }
    EXPECT_EQ(XPicturePresenter::OpenConnections(), connections);

    // Again while every presenter puts pictures from a thread of its own:
    // each goes on putting them after the end.
    std::atomic<bool> stop{false}, killed{false};
    std::vector<std::atomic<int>> putsAfter(presenters.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < presenters.size(); ++i)
        threads.emplace_back([&, i] {
            XPicturePresenter& p = *presenters[i];
            for (uint32_t n = 0; !stop; ++n) {
                uint8_t* pixels = p.Buffer(200, 100);
                if (pixels != nullptr) FillWith(pixels, p.Stride(), 200, 100, 0x400000u * (n % 4));
                const bool wasKilled = killed;
                if (pixels != nullptr && p.Put() && wasKilled) ++putsAfter[i];
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    const std::string endedAgain = testing_support::RunCommand(killer);
    killed = true;
    EXPECT_GE(std::atoi(endedAgain.c_str()), 1) << endedAgain;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto allPut = [&] {
        for (const auto& count : putsAfter)
            if (count < 3) return false;
        return true;
    };
    while (!allPut() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < putsAfter.size(); ++i) EXPECT_GE(putsAfter[i].load(), 3) << "presenter " << i;

    // The toolkit's own connection and its windows are still there (an end
    // of it would have ended this process).
    gdk_display_sync(gdk_display_get_default());
    EXPECT_TRUE(XPicturePresenter(screen.display, screen.Window(0)).Ok());
    presenters.clear();
    EXPECT_EQ(XPicturePresenter::OpenConnections(), 0);
}

// A process putting pictures of changing sizes (a new piece of shared
// memory each) is killed at random moments: nothing it shared is left.
TEST(XPictureServers, AKilledPresenterLeavesNoSharedMemory) {
    Screen screen;
    if (!screen.Start("Xvfb -screen 0 400x300x24 -nolisten tcp")) GTEST_SKIP() << "no Xvfb";
    const uint32_t window = screen.Window(0);
    {
        // A segment, where one is used, is marked for removal by the time the server has it.
        XPicturePresenter presenter(screen.display, window, XPicturePresenter::Transfer::SegmentOnly);
        ASSERT_TRUE(presenter.Ok());
        uint8_t* pixels = presenter.Buffer(200, 100);
        ASSERT_NE(pixels, nullptr);
        ASSERT_TRUE(presenter.SharedMemory());
        EXPECT_FALSE(presenter.PassedMemory());
        FillWith(pixels, presenter.Stride(), 200, 100, 0xFFFF00);
        ASSERT_TRUE(presenter.Put());
        EXPECT_EQ(ScreenPixel(20, 20), 0xFFFF00u);
        // Every segment of this process, the toolkit's too, is marked for removal.
        const std::vector<std::string> mine = SegmentsOf(::getpid());
        ASSERT_FALSE(mine.empty());
        for (const std::string& line : mine) {
            std::istringstream fields(line);
            std::string key, id, perms;
            fields >> key >> id >> perms;
            EXPECT_NE(std::stoul(perms, nullptr, 8) & 01000, 0u) << line;  // SHM_DEST
        }
    }
    std::mt19937 random(std::random_device{}());
    constexpr int kKills = 12;
    int left = 0;
    std::string what;
    for (int kill = 0; kill < kKills; ++kill) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            XPicturePresenter presenter(screen.display, window);
            for (int n = 0;; ++n) {
                const int width = 120 + n % 80, height = 60 + n % 40;
                uint8_t* pixels = presenter.Buffer(width, height);
                if (pixels == nullptr) ::_exit(3);
                // Cheap: the time goes to making memory and putting it.
                std::memset(pixels, n & 0xFF, static_cast<size_t>(presenter.Stride()) * static_cast<size_t>(height));
                if (!presenter.Put()) ::_exit(4);
                if (n == 20) {
                    const char byte = presenter.PassedMemory() ? 'p' : 's';
                    if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
                }
            }
        }
        ::close(ready[1]);
        char byte = 0;
        const bool going = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(going) << "the child made no pictures: exit " << WEXITSTATUS(status);
        ASSERT_TRUE(WIFSIGNALED(status));
        for (const std::string& line : SegmentsOf(child)) {
            ++left;
            what += line + "\n";
        }
    }
    EXPECT_EQ(left, 0) << what;
}

}  // namespace
