// The kernel's name, release and machine as the uname tool reports them.
#include "platform/system/KernelName.h"

#include <gtest/gtest.h>

#include "tests/support/RunCommand.h"

namespace {

TEST(KernelName, AsUnameTellsIt) {
    const std::optional<platform::KernelName> kernel = platform::ReadKernelName();
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->system + " " + kernel->release + " " + kernel->machine + "\n",
              testing_support::RunCommand("uname -s -r -m"));
}

}  // namespace
