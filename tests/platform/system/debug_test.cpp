// Message boxes reach the installed sink and never block.
#include "platform/system/Debug.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string lastMessage;

void Sink(std::string_view text) { lastMessage = std::string(text); }

TEST(Debug, MessageBoxReachesTheSink) {
    platform::SetMessageBoxSink(Sink);
    platform::MessageBox("InitIOCP FAILED!!");
    EXPECT_EQ(lastMessage, "InitIOCP FAILED!!");
    platform::SetMessageBoxSink(nullptr);
    platform::MessageBox("not seen by the sink");
    EXPECT_EQ(lastMessage, "InitIOCP FAILED!!");
    platform::DebugOutput("%s %d", "trace", 1);  // only with DORIVAN_DEBUG; must not fail either way
}

}  // namespace
