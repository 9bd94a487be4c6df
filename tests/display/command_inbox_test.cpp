// The inbox between the pipe thread and the window thread: every text is
// kept, in order; a full inbox holds the writer back instead of dropping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "display/CommandInbox.h"
#include "display/MyNamePipeSvr.h"
#include "platform/net/Pipe.h"
#include "tests/support/TestFolder.h"

namespace {

TEST(CommandInbox, KeepsEveryTextInOrder) {
    display::CCommandInbox inbox;
    EXPECT_FALSE(inbox.Pop().has_value());
    EXPECT_EQ(inbox.Push("first"), std::optional<bool>(true));  // the reader needs waking
    EXPECT_EQ(inbox.Push("second"), std::optional<bool>(false));
    EXPECT_EQ(inbox.Push(""), std::optional<bool>(false));
    EXPECT_EQ(inbox.Pop(), std::optional<std::string>("first"));
    EXPECT_EQ(inbox.Pop(), std::optional<std::string>("second"));
    EXPECT_EQ(inbox.Pop(), std::optional<std::string>(""));
    EXPECT_FALSE(inbox.Pop().has_value());
    EXPECT_EQ(inbox.Push("again"), std::optional<bool>(true));
}

TEST(CommandInbox, FullInboxHoldsTheWriterUntilTextsAreTaken) {
    display::CCommandInbox inbox(10);
    ASSERT_TRUE(inbox.Push("12345678").has_value());
    std::atomic<bool> pushed{false};
    std::thread writer([&] {
        EXPECT_TRUE(inbox.Push("abcdef").has_value());
        pushed = true;
    });
    // The writer cannot finish before the reader takes a text; after that it must.
    EXPECT_EQ(inbox.Pop(), std::optional<std::string>("12345678"));
    writer.join();
    EXPECT_TRUE(pushed);
    EXPECT_EQ(inbox.Pop(), std::optional<std::string>("abcdef"));
    // One text larger than the whole limit still goes in when the inbox is empty.
    EXPECT_TRUE(inbox.Push(std::string(100, 'x')).has_value());
}

TEST(CommandInbox, StopReleasesAWaitingWriter) {
    display::CCommandInbox inbox(4);
    ASSERT_TRUE(inbox.Push("full").has_value());
    std::thread writer([&] { EXPECT_FALSE(inbox.Push("more").has_value()); });
    inbox.Stop();
    writer.join();
    EXPECT_FALSE(inbox.Push("late").has_value());
}

struct Received {
    std::string texts;
    std::atomic<int> count{0};
};

void Collect(void* user, uint8_t* bytes, uint32_t length) {
    auto* received = static_cast<Received*>(user);
    received->texts.append(reinterpret_cast<const char*>(bytes), length).append("|");
    ++received->count;
}

TEST(NamePipeServer, ServesTheWallServersPipeName) {
    testing_support::TestFolder folder;
    Received received;
    display::CMyNamePipeSvr server;
    server.SetDataCallback(Collect, &received);
    std::string why;
    ASSERT_TRUE(server.Open("\\\\.\\Pipe\\WallPipe4", why)) << why;
    EXPECT_EQ(platform::SendPipeMessage("WallPipe4", "SET,a"), platform::PipeSendResult::kSent);
    EXPECT_EQ(platform::SendPipeMessage("WallPipe4", "SET,b"), platform::PipeSendResult::kSent);
    // A second server for the same screen is refused, with a reason.
    display::CMyNamePipeSvr second;
    second.SetDataCallback(Collect, &received);
    EXPECT_FALSE(second.Open("\\\\.\\pipe\\WallPipe4", why));
    EXPECT_FALSE(why.empty());
    for (int i = 0; i < 2000 && received.count < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server.Close();
    EXPECT_EQ(received.texts, "SET,a|SET,b|");
    EXPECT_FALSE(server.IsOpen());
    EXPECT_EQ(platform::SendPipeMessage("WallPipe4", "SET,c"), platform::PipeSendResult::kNobodyListening);
}

TEST(NamePipeServer, RefusesNamesWithoutThePipePrefix) {
    testing_support::TestFolder folder;
    Received received;
    display::CMyNamePipeSvr server;
    server.SetDataCallback(Collect, &received);
    std::string why;
    EXPECT_FALSE(server.Open("WallPipe4", why));
    EXPECT_FALSE(server.Open("\\\\.\\Pipe\\..", why));
    EXPECT_FALSE(server.Open("\\\\.\\Pipe\\a/b", why));
    display::CMyNamePipeSvr withoutCallback;
    EXPECT_FALSE(withoutCallback.Open("\\\\.\\Pipe\\WallPipe4", why));
}

}  // namespace
