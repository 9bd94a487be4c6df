// The debug trace: file naming by local time, hourly and 10 MB rotation, and
// silence when the folder is missing or the drive is nearly full.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "server/Utility/FileDbgLog.h"

using namespace wall;

namespace fs = std::filesystem;

namespace {

// Runs the debug trace against a clock and a disk-space function supplied by the tests, so
// rotation and the low-space rule can be checked without waiting or filling a drive. A test sets
// the time, writes, and then looks at the names and contents of the files in its own folder. Write
// returns 1 when a line was written and 0 when it stayed silent. The last tests cover how a
// function signature is shortened and where that name stands in a line.
platform::LocalTime At(int hour, int minute, int second) {
    platform::LocalTime t{2026, 3, 4, hour, minute, second, 250, 0};
    t.unixSeconds = 1772582400 + hour * 3600 + minute * 60 + second;  // a whole day in UTC
    return t;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("dorivan-trace-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // A set sorts the names, so the order in which the folder is walked does not matter.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }
    // The first number is the whole drive and the second what is free: 50 of 100 GiB, far from the
    // limit.
    CFileDbgLog::SpaceFn Plenty() {
        return [](const std::string&) { return std::optional<platform::DiskSpace>({100ull << 30, 50ull << 30}); };
    }
    fs::path dir;
    // The logs read this through a lambda that captures the fixture, so assigning a new time moves
    // the clock of a log that is already open.
    platform::LocalTime now = At(10, 59, 59);
};

TEST_F(TraceTest, NewFileEachClockHour) {
    CFileDbgLog log(dir.string(), "DebugTrace", [this] { return now; }, Plenty());
    EXPECT_EQ(log.Write("%s, Start, %s-%d\n", "Open", "x.cpp", 7), 1);
    // Only one second has passed, but the clock hour has changed. Rotation goes by the hour on the
    // clock and not by the age of the file.
    now = At(11, 0, 0);
    EXPECT_EQ(log.Write("second\n"), 1);
    EXPECT_EQ(Files(), (std::set<std::string>{"DebugTrace_20260304105959.log", "DebugTrace_20260304110000.log"}));
    std::ifstream first(dir / "DebugTrace_20260304105959.log");
    std::string line;
    std::getline(first, line);
    // Twelve characters of time, a comma and the start of the thread number, which is padded with
    // zeros and so begins "0x0" here.
    EXPECT_EQ(line.substr(0, 16), "10:59:59.250,0x0");
    EXPECT_NE(line.find(",Open, Start, x.cpp-7"), std::string::npos);
}

TEST_F(TraceTest, PastTenMegabytesContinuesInFileOfCurrentSecond) {
    now = At(10, 30, 0);
    CFileDbgLog log(dir.string(), "DebugTrace", [this] { return now; }, Plenty());
    fs::path first = dir / "DebugTrace_20260304103000.log";
    std::string chunk(1 << 16, 'x');
    // file_size throws for a missing file, so existence is tested first. The loop ends once the
    // file is past the limit, which leaves the next write to find it too large.
    while (!fs::exists(first) || fs::file_size(first) <= static_cast<uintmax_t>(CFileDbgLog::kMaxFileBytes))
        ASSERT_EQ(log.Write("%s\n", chunk.c_str()), 1);
    // Reopened within the same second: the same name, appended to.
    ASSERT_EQ(log.Write("same second\n"), 1);
    EXPECT_EQ(Files().size(), 1u);
    now = At(10, 30, 5);
    ASSERT_EQ(log.Write("later\n"), 1);
    EXPECT_EQ(Files(), (std::set<std::string>{"DebugTrace_20260304103000.log", "DebugTrace_20260304103005.log"}));
    // Only the short line may be in the new file; a size near the limit would mean that old text
    // was carried over.
    EXPECT_LT(fs::file_size(dir / "DebugTrace_20260304103005.log"), 100u);
}

TEST_F(TraceTest, SilentWhenDriveNearlyFullOrFolderMissing) {
    auto tight = [](const std::string&) {
        return std::optional<platform::DiskSpace>({100ull << 30, 1ull << 30});  // 1 %
    };
    CFileDbgLog full(dir.string(), "DebugTrace", [this] { return now; }, tight);
    EXPECT_EQ(full.Write("x\n"), 0);
    auto small = [](const std::string&) {
        // 40 MiB of 1024 is about 3.9 % free, a larger share than the 1 % above, and still too
        // little to write.
        return std::optional<platform::DiskSpace>({1ull << 30, 40ull << 20});  // exactly 40 MiB
    };
    CFileDbgLog little(dir.string(), "DebugTrace", [this] { return now; }, small);
    EXPECT_EQ(little.Write("x\n"), 0);
    // No space function is passed here. The log must neither write nor create the missing folder.
    CFileDbgLog missing((dir / "absent").string(), "DebugTrace", [this] { return now; });
    EXPECT_EQ(missing.Write("x\n"), 0);
    EXPECT_TRUE(Files().empty());
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

// Return type, parameters and the wall namespace are cut off. "(anonymous namespace)" has a
// parenthesis of its own, so the first one found is not always the start of the parameters. With
// two such markers only what follows the last remains, hence "Inner". Text without a parenthesis
// comes back whole.
TEST(TraceNames, QualifiedNameComesOutOfTheFullSignature) {
    struct Row {
        const char* pretty;
        const char* name;
    } rows[] = {
        {"int wall::CDorivanServer::Open()", "CDorivanServer::Open"},
        {"virtual void wall::CHttpUserService::OnAccept(uintptr_t, const char*, int)", "CHttpUserService::OnAccept"},
        {"bool wall::CBasDataSource::Save(const std::string&) const", "CBasDataSource::Save"},
        {"void wall::{anonymous}::SendAll(int)", "SendAll"},
        {"void wall::(anonymous namespace)::SendAll(int)", "SendAll"},
        {"int (anonymous namespace)::Traced::Run(int &)", "Traced::Run"},
        {"void (anonymous namespace)::Outer::(anonymous namespace)::Inner(char *)", "Inner"},
        {"int main()", "main"},
        {"no parenthesis", "no parenthesis"},
    };
    for (const Row& row : rows) EXPECT_EQ(QualifiedFunctionName(row.pretty), row.name) << row.pretty;
}

struct TracedObject {
    // The signature has to be taken inside the member function to name it. File and line are fixed
    // values, so the expected text does not change when this file is edited.
    int Run(CFileDbgLog& log) { return log.Trace(__PRETTY_FUNCTION__, "Here.cpp", 12, "value %d", 7); }
};

TEST_F(TraceTest, TraceLineNamesFunctionMessageAndPlace) {
    CFileDbgLog log(dir.string(), "DebugTrace", [this] { return now; }, Plenty());
    TracedObject object;
    ASSERT_EQ(object.Run(log), 1);
    std::ifstream in(dir / "DebugTrace_20260304105959.log");
    std::string line;
    std::getline(in, line);
    // "hh:mm:ss.mmm,0xTHREAD," then the text.
    ASSERT_GT(line.size(), 24u);
    EXPECT_EQ(line.substr(0, 13), "10:59:59.250,");
    // The search starts at 13, behind the time and its comma, so the comma it finds is the one
    // that ends the thread number.
    EXPECT_EQ(line.substr(line.find(',', 13) + 1), "TracedObject::Run, value 7, Here.cpp-12");
}

}  // namespace
