// Snapshot folders and file names, folder creation and placing the
// player's picture under its final name.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "tests/support/TestFolder.h"
#include "viewer/interaction/SnapshotPaths.h"

using namespace viewer;

namespace {

// Runs a command through the shell and returns everything it printed, with error output folded in
// by 2>&1. A command that ends badly is recorded as a non-fatal failure together with its output,
// so the calling test carries on with whatever text came back.
std::string RunTool(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        // The pipe is read to its end first, so the tool can't be cut off while still writing.
        // pclose gives the exit status, and 0 means a normal exit with code zero.
        EXPECT_EQ(pclose(pipe), 0) << command << "\n" << out;
    }
    return out;
}

TEST(SnapshotNames, ByProductTimeAndFormat) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // The whole seconds are 06:30:05 in UTC. Berlin summer time adds two hours and gives 083005;
    // the case with daylight saving off adds one and gives 073005. The digits after the dot become
    // the _250 at the end of the name.
    const char* base = "1400135405.250";  // 2014-05-15 08:30:05.250 in Berlin summer time
    // The expected names fix several rules. Without local time the date part is empty, which
    // leaves two underscores in a row. Only the upper-case product "CMS" swaps the channel for the
    // next two numbers, as in Channel05_12; "cms" keeps Channel11. Formats 1 to 4 give jpg, gif,
    // tiff and png, and 9 shows that other numbers fall to bmp.
    struct {
        const char* what;
        SnapshotIdentity who;
        int format;
        const char* name;
    } cases[] = {
        {"local time", {3, "", 0, 0, true, true}, 1, "/shots/Channel03_20140515083005_250.jpg"},
        {"no local time", {3, "", 0, 0, false, true}, 1, "/shots/Channel03__250.jpg"},
        {"daylight saving off", {3, "", 0, 0, true, false}, 4, "/shots/Channel03_20140515073005_250.png"},
        {"CMS", {3, "CMS", 5, 12, true, true}, 2, "/shots/Channel05_12_20140515083005_250.gif"},
        {"other formats", {11, "cms", 5, 12, false, true}, 9, "/shots/Channel11__250.bmp"},
        {"tiff", {11, "", 0, 0, false, true}, 3, "/shots/Channel11__250.tiff"},
    };
    for (auto& c : cases) EXPECT_EQ(SnapshotFileName("/shots/", c.who, base, c.format), c.name) << c.what;
    ::unsetenv("TZ");
    ::tzset();
}

// A Windows path turns into a folder below the test's root: the drive becomes a lower-case
// directory, backslashes become slashes, and the result ends in one slash whether or not the input
// did.
TEST(SnapshotNames, Folders) {
    testing_support::TestFolder folder;
    std::string root = folder.path + "/root";
    EXPECT_EQ(SnapshotFolder("D:\\shots", "/home/u/Pictures"), root + "/d/shots/");
    EXPECT_EQ(SnapshotFolder("D:\\shots\\", "/home/u/Pictures"), root + "/d/shots/");
    // Page text is decoded before it is read as a path: %3A is the colon, %5C the backslash and +
    // a blank. As the decoded text names a drive, the pictures folder plays no part.
    EXPECT_EQ(SnapshotFolder("D%3A%5Cmy+shots", "/p"), root + "/d/my shots/");
    EXPECT_EQ(SnapshotFolder("", "/home/u/Pictures"), "/home/u/Pictures/");
    // A name without a drive goes below the pictures folder, while an empty one means that folder
    // itself.
    EXPECT_EQ(SnapshotFolder("cam1", "/home/u/Pictures"), "/home/u/Pictures/cam1/");
    std::string longText(300, 'a');
    EXPECT_EQ(DecodePageText(longText).size(), kSnapshotTextLimit);
    // Together with the check above, this pins the limit at 255.
    EXPECT_EQ(DecodePageText(std::string(300, 'a') + "\xC3\xA9"), std::string(255, 'a'));
    std::string accents;
    for (int k = 0; k < 300; ++k) accents += "\xC3\xA9";
    // The limit counts characters, not bytes: 300 two-byte letters are cut to 255 letters, which
    // is 510 bytes, and no letter is split.
    EXPECT_EQ(DecodePageText(accents).size(), 2 * kSnapshotTextLimit);
}

// The rounding isn't uniform. In these cases values from 15 upwards go to the nearest whole
// number, but smaller positive ones end one below it: 3.7 gives 3 and 3.2 gives 2. Replacing this
// with plain rounding would fail here.
TEST(SnapshotPaths, RoundCoordinate) {
    struct {
        double x;
        int rounded;
    } cases[] = {{20.5, 21}, {20.4, 20}, {3.7, 3}, {3.2, 2}, {15.0, 15}, {14.9, 14}, {-2.3, -2}};
    for (auto& c : cases) EXPECT_EQ(RoundCoordinate(c.x), c.rounded) << c.x;
}

TEST(SnapshotPaths, CreatesEveryMissingLevel) {
    testing_support::TestFolder folder;
    EXPECT_EQ(CreateDirectoryPath(""), 0);
    EXPECT_EQ(CreateDirectoryPath("D:\\Snap\\Cam01\\2014"), 1);
    EXPECT_TRUE(std::filesystem::is_directory(folder.path + "/root/d/Snap/Cam01/2014"));
    EXPECT_EQ(CreateDirectoryPath("d:\\Snap\\Cam01\\2014"), 1) << "existing levels are fine";
    // A drive letter that nothing has used before is accepted too.
    EXPECT_EQ(CreateDirectoryPath("Z:\\x"), 1);
    std::filesystem::create_directories(folder.path + "/ro");
    // Read and execute rights let the owner enter the folder but not create anything in it, which
    // forces the failure checked next.
    std::filesystem::permissions(folder.path + "/ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // Root ignores permission bits, so the creation would succeed and the check would mean
    // nothing.
    if (::geteuid() != 0) {
        EXPECT_EQ(CreateDirectoryPath(folder.path + "/ro/a/b"), 0);
    }
}

TEST(SnapshotPaths, PlacesThePlayersPictureUnderItsFinalName) {
    testing_support::TestFolder folder;
    std::string pictures = folder.path + "/Pictures";
    std::filesystem::create_directories(pictures);
    // The temporary file carries the bare time as its name, the same text that is later handed to
    // SnapshotFileName.
    std::string temporary = pictures + "/1400135405.250.jpg";
    RunTool("ffmpeg -v error -f lavfi -i color=c=blue:s=64x48 -frames:v 1 -y " + temporary);
    SnapshotIdentity who{3, "", 0, 0, false, true};
    // The test itself never creates e/new/deep, so the functions under test have to make those
    // levels before the picture can land there.
    std::string target = SnapshotFileName(SnapshotFolder("E:\\new\\deep", pictures), who, "1400135405.250", 1);
    EXPECT_EQ(target, folder.path + "/root/e/new/deep/Channel03__250.jpg");
    ASSERT_TRUE(PlaceSnapshot(temporary, target));
    EXPECT_FALSE(std::filesystem::exists(temporary));
    std::string probe = RunTool("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + target);
    // ffprobe calls the codec of a JPEG mjpeg. The size shows that the picture arrived whole and
    // readable.
    EXPECT_EQ(probe, "mjpeg,64,48\n");
    // A copy that cannot be made still removes the temporary file.
    std::ofstream(temporary) << "x";
    // The target is a regular file by now, so no path can exist below it and the placing has to
    // fail.
    EXPECT_FALSE(PlaceSnapshot(temporary, target + "/inside-a-file.jpg"));
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

}  // namespace

namespace {

// The player side: writes a real JPEG the way the player names it.
class Control : public SnapshotHost {
public:
    bool player = true;
    // Name of the next picture, without folder or extension. An empty one stands for a player that
    // could not take the picture.
    std::string base = "1400135405.250";
    std::vector<uint32_t> notices;
    std::vector<std::string> errors;
    int icons = 0;
    bool CanSnapshot() override { return player; }
    // Writes the picture into the given folder as base plus .jpg but returns the base alone, so
    // TakeSnapshot has to find the file from these two parts. With an empty base nothing is
    // written.
    std::string Snapshot2(int, const std::string&, int, const std::string& folder) override {
        if (base.empty()) return {};
        RunTool("ffmpeg -v error -f lavfi -i color=c=red:s=32x24 -frames:v 1 -y " + folder + "/" + base + ".jpg");
        return base;
    }
    void PostSaveImage(uint32_t word) override { notices.push_back(word); }
    void ShowSnapshotIcon() override { ++icons; }
    void ReportError(const std::string& line) override { errors.push_back(line); }
};

// Takes one good snapshot and then three failing ones with the same control and state, so the
// later checks also show what a failure leaves untouched.
TEST(SnapShot, SavesUnderItsFinalNameAndReports) {
    testing_support::TestFolder folder;
    std::string pictures = folder.path + "/Pictures";
    std::filesystem::create_directories(pictures);
    Control control;
    SnapshotState state;
    SnapshotIdentity who{3, "", 0, 0, false, true};
    EXPECT_TRUE(TakeSnapshot(1, "D:\\shots", "Front%20door", 1, 0, who, pictures, control, state));
    EXPECT_EQ(state.name, folder.path + "/root/d/shots/Channel03__250.jpg");
    EXPECT_EQ(state.caption, "Front door");
    EXPECT_EQ(RunTool("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + state.name), "32,24\n");
    EXPECT_FALSE(std::filesystem::exists(pictures + "/1400135405.250.jpg"));
    // The low part of the word is the ID 3, and 0x10000 is added on success, which makes 65539.
    EXPECT_EQ(control.notices, (std::vector<uint32_t>{3 + 0x10000}));
    EXPECT_EQ(control.icons, 1);

    // Failures report the ID alone and keep the last name that got that far.
    control.player = false;
    EXPECT_FALSE(TakeSnapshot(1, "", "", 0, 1, who, pictures, control, state));
    control.player = true;
    control.base.clear();
    EXPECT_FALSE(TakeSnapshot(1, "", "", 0, 1, who, pictures, control, state));
    // Only the missing pictures folder produces an error line; the two failures before it are seen
    // through the return value and the notice alone.
    EXPECT_FALSE(TakeSnapshot(1, "", "", 0, 1, who, "", control, state));
    EXPECT_EQ(control.notices, (std::vector<uint32_t>{3 + 0x10000, 3, 3, 3}));
    EXPECT_EQ(control.errors, (std::vector<std::string>{"Get Desktop Path Failed!!"}));
    EXPECT_EQ(state.name, folder.path + "/root/d/shots/Channel03__250.jpg");
    EXPECT_EQ(state.all, 1);
}

}  // namespace
