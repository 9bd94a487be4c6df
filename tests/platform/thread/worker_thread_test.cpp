// The worker-thread record: one thread at a time, and a wait that keeps the
// window thread's messages flowing so a worker sending to it can finish.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/window/Window.h"
#include "platform/thread/WorkerThread.h"

namespace {

using namespace std::chrono_literals;

TEST(WorkerThread, OneThreadAtATimeAndWaitServesMessages) {
    platform::Window window({0, 0, 10, 10});
    std::atomic<bool> served{false};
    window.SetProcedure([&](platform::Window& w, uint32_t message, uintptr_t wp, intptr_t lp) {
        if (message == platform::msg::kUser + 1) served = true;
        return platform::Window::DefaultProcedure(w, message, wp, lp);
    });
    platform::CWorkerThread thread;
    std::atomic<bool> release{false};
    EXPECT_TRUE(thread.Start([&] {
        window.Post(platform::msg::kUser + 1);
        while (!served) std::this_thread::sleep_for(1ms);
        while (!release) std::this_thread::sleep_for(1ms);
    }));
    EXPECT_FALSE(thread.Start([] {}));
    release = true;
    thread.Wait();
    EXPECT_TRUE(served);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_TRUE(thread.Start([] {}));
}

}  // namespace
