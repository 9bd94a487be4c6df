// The atomic writer's leftovers: the names of its temporary files, and only
// those, are recognised, so that a start can clear them and nothing else.
#include <gtest/gtest.h>

#include "platform/system/System.h"

namespace {

TEST(InterruptedSaves, OnlyTheAtomicWritersOwnNamesAreTaken) {
    struct Row {
        const char* name;
        bool taken;
    };
    const Row rows[] = {
        {"ScreenConfig.xml.tmpAb12Cd", true},
        {"ScreenConfig.xml.tmpXXXXXX", true},
        {"ScreenConfig.xml.tmp000000", true},
        {"ScreenConfig.xml.tmp12345", false},
        {"ScreenConfig.xml.tmp1234567", false},
        {"ScreenConfig.xml.tmp-abcde", false},
        {"ScreenConfig.xml.tmpab.cde", false},
        {"ScreenConfig.xml.TMPabcdef", false},
        {"ScreenConfig.xml.tmp", false},
        {"ScreenConfig.xml", false},
        {"screenconfig.xml.tmpabcdef", false},
        {"XScreenConfig.xml.tmpabcde", false},
        {"UserConfig.xml.tmpabcdef", false},
        {"ScreenConfig.xml.20240101120000.bad", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(platform::IsAtomicWriteLeftover(row.name, "ScreenConfig.xml"), row.taken) << row.name;
    }
    EXPECT_FALSE(platform::IsAtomicWriteLeftover(".tmpabcdef", ""));
}

}  // namespace
