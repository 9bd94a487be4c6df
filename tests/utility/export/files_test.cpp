// The export's output files and the settings a new writer is given: the
// on-screen text template, the fisheye setting text and XML, the final names
// (never replacing a file), and what a stopped or empty file leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Text.h"
#include "tests/support/TestFolder.h"
#include "utility/export/ExportFiles.h"

namespace {

using korvane::CExportFiles;
using korvane::CExportWriter;
using korvane::ExportSettings;
namespace fs = std::filesystem;

// Each row feeds a style number and a text to OsdTemplate. Styles 1 to 3 give the three date
// orders, 4 to 6 the same orders with %TZ added, and 0 and 7 give no time part at all. The space
// belongs to the text, not to the time: style 0 with "Gate" yields " Gate", while an empty text
// adds nothing, not even a trailing space.
TEST(ExportOsdTemplate, StyleTextAndBlank) {
    struct Row {
        int style;
        const char* text;
        const char* expected;
    };
    const Row rows[] = {
        {4, "Gate", "%YY/%MM/%DD %hh:%mm:%ss %TZ Gate"},
        {0, "Gate", " Gate"},
        {0, "", ""},
        {1, "", "%YY/%MM/%DD %hh:%mm:%ss"},
        {2, "", "%MM/%DD/%YY %hh:%mm:%ss"},
        {3, "", "%DD/%MM/%YY %hh:%mm:%ss"},
        {5, "", "%MM/%DD/%YY %hh:%mm:%ss %TZ"},
        {6, "x", "%DD/%MM/%YY %hh:%mm:%ss %TZ x"},
        {7, "", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(korvane::OsdTemplate(row.style, row.text), row.expected) << row.style;
}

// Every fisheye call, as a line.
class RecordingSetters : public korvane::IFisheyeSetters {
public:
    // Kept in call order, so a comparison with the expected text checks the sequence of the calls
    // as well as their values.
    std::vector<std::string> calls;
    void Enable(int on) override { Add("Enable " + std::to_string(on)); }
    void Mode(int mode) override { Add("Mode " + std::to_string(mode)); }
    void Module(int m, int a) override { Add("Module " + std::to_string(m) + "," + std::to_string(a)); }
    void Circle(int x, int y, int r, int w, int h) override {
        Add("Circle " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(r) + "," +
            std::to_string(w) + "," + std::to_string(h));
    }
    void PtzMoveTo(int v, int p, int t, int z) override {
        Add("PTZ " + std::to_string(v) + ":" + std::to_string(p) + "," + std::to_string(t) + "," + std::to_string(z));
    }
    void ImageWithPercent(int v, float x, float y, int z) override {
        Add("Percent " + std::to_string(v) + ":" + Number(x) + "," + Number(y) + "," + std::to_string(z));
    }
    void RotationAngle(unsigned v, double x, double y) override {
        Add("Rotate " + std::to_string(v) + ":" + Number(x) + "," + Number(y));
    }
    void UsePanTilt(int on) override { Add("UsePT " + std::to_string(on)); }

private:
    // %g drops trailing zeros, so 1.0 is recorded as "1" and 25.5 as "25.5". std::to_string would
    // give "1.000000", and the expected texts in the tables would no longer match.
    static std::string Number(double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", v);
        return text;
    }
    void Add(std::string line) { calls.push_back(std::move(line)); }
};

// Ends every line with a newline, the last one too, so expected texts must end in one. With no
// calls the result is the empty string, which is how a row states that nothing was set.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

// The first item of a setting holds the mode and the two module values; each later item, after a
// '|', describes one view. A view's number is its position, not its first field: in the first row
// both view items begin with 0, yet the second is rotated as view 1. In the row with empty fields,
// ",0,,30,40,5" reads as 0, 30, 40, 5, which is enough to place the view but leaves no rotation to
// set.
TEST(ExportFisheyeSetting, ItemsBecomeViewCalls) {
    struct Row {
        const char* setting;
        const char* calls;
    };
    const Row rows[] = {
        // Mode 20: view 1 is not placed, but is rotated.
        {"20,3,1|0,50,50,100,1,1|0,10,20,90,1,1",
         "Mode 20\nModule 3,1\nPercent 0:50,50,100\nRotate 0:1,1\nRotate 1:1,1\n"},
        // Modes 4 and 7 place by pan and tilt, truncated.
        {"4,1,0|0,12.7,-3.9,2,0.5,0.25", "Mode 4\nModule 1,0\nPTZ 0:12,-3,2\nRotate 0:0.5,0.25\n"},
        // Empty fields are skipped: two commas count as one.
        {"7,,2,1|,0,,30,40,5", "Mode 7\nModule 2,1\nPTZ 0:30,40,5\n"},
        // An item that ends early sets what it reached.
        {"1,2|0,10,20", "Mode 1\n"},
        {"", ""},
    };
    for (const Row& row : rows) {
        // A fresh recorder for each row, so that no calls carry over from the row before.
        RecordingSetters setters;
        korvane::ApplyFisheyeSetting(row.setting, setters);
        EXPECT_EQ(Joined(setters.calls), row.calls) << row.setting;
    }
}

// Attributes act in the order they are written, which is why swapping Module and AutoCenter
// changes the module call from 3,0 to 3,1. A document that parses ends with a UsePT call, 1 only
// if some view was placed by pan and tilt. A rotation the view does not give counts as 1, and in
// the pan and tilt row view 1 gets 0,0,0 because it has no Default values, although it has Pan,
// Tilt and Zoom.
TEST(ExportFisheyeXml, DocumentBecomesViewCalls) {
    struct Row {
        const char* xml;
        bool useCircle;
        const char* calls;
    };
    const Row rows[] = {
        // The module takes the auto-circle value read before it.
        {"<Fisheye Module=\"3\" AutoCenter=\"1\" Mode=\"2\"/>", false, "Module 3,0\nMode 2\nUsePT 0\n"},
        {"<Fisheye AutoCenter=\"1\" Module=\"3\"/>", false, "Module 3,1\nUsePT 0\n"},
        // Once one view is placed by pan and tilt, the later ones are too.
        {"<F Mode=\"1\"><Setting Index=\"0\"><DefaultPan>10</DefaultPan><DefaultTilt>-20</DefaultTilt>"
         "<DefaultZoom>3</DefaultZoom></Setting><Setting Index=\"1\"><Pan>5</Pan><Tilt>6</Tilt><Zoom>7</Zoom>"
         "</Setting></F>",
         false, "Mode 1\nPTZ 0:10,-20,3\nRotate 0:1,1\nPTZ 1:0,0,0\nRotate 1:1,1\nUsePT 1\n"},
        // Percentages and rotations; a view without an Index is skipped.
        {"<F><Setting Index=\"2\"><Pan>25.5</Pan><Tilt>75</Tilt><Zoom>4</Zoom><DefaultRotateX>0.5</DefaultRotateX>"
         "</Setting><Setting><Pan>1</Pan></Setting></F>",
         false, "Percent 2:25.5,75,4\nRotate 2:0.5,1\nUsePT 0\n"},
        // Escaped quotes; the Center attribute replaces the caller's circle.
        {"<F Center=\\\"1,100,200,300,1920,1080\\\"/>", true, "Circle 100,200,300,1920,1080\nUsePT 0\n"},
        {"<F center=\"0,1,2,3,4,5\"/>", true, "UsePT 0\n"},
        // The caller's circle when the document gives none.
        {"<F/>", true, "Circle 9,8,7,6,5\nUsePT 0\n"},
        // Not a document: nothing is set.
        {"<F><Setting", true, ""},
    };
    for (const Row& row : rows) {
        RecordingSetters setters;
        // The five numbers are the caller's circle in the order x, y, radius, width, height. They
        // differ from one another and from those in the documents, so the recorded Circle line
        // shows which source was used.
        korvane::ApplyFisheyeXml(row.xml, row.useCircle, {9, 8, 7, 6, 5}, setters);
        EXPECT_EQ(Joined(setters.calls), row.calls) << row.xml;
    }
}

// The stamp is the second since 1970 written as year, month, day, hour, minute and second in UTC:
// 1398381130 is 2014-04-24 23:12:10. The result must not depend on the time zone of the machine
// that runs the test.
TEST(ExportFileNames, BaseNameAndUtcSecond) {
    EXPECT_EQ(korvane::FinalBaseName("Cam1", 1398381130), "Cam1_20140424231210");
    EXPECT_EQ(korvane::FinalBaseName("x", 0), "x_19700101000000");
}

// A writer that writes a few bytes to its file and reports a start time.
class FakeWriter : public CExportWriter {
public:
    // Shared by reference between a test and the writers it causes to be opened, so what a writer
    // was told can still be read after that writer is gone. The two flags at the end go the other
    // way: the test sets them to steer the writer.
    struct Log {
        std::string osd;
        // The -1 stands for "never called". The tests expect 0 here, so a default of 0 would let a
        // missing call pass unnoticed.
        int gapFilter = -1;
        int64_t startTime = -1;
        int watermark = -1;
        void* user = nullptr;
        bool closeFails = false;  // what the close still has to write fails
        bool holdUntilClose = false;  // the bytes reach the file at the close, as a buffered writer's
    };
    FakeWriter(std::string path, int64_t fileStart, Log& log) : path(std::move(path)), fileStart(fileStart), log(log) {}
    // Succeeds without creating anything on disk. The file first appears when bytes are appended
    // to it, in WriteData or, for held bytes, in Close.
    bool Open(const char*) override { return true; }
    bool OpenW(const uint16_t*) override { return true; }
    // Held bytes are put in the file before the result is returned, so the file's full size can
    // only be seen after this call.
    bool Close() override {
        if (!held.empty()) std::ofstream(path, std::ios::binary | std::ios::app) << held;
        return !log.closeFails;
    }
    void SetOSDString(const uint16_t* text) override { log.osd = base::Utf8FromUtf16(text); }
    int WriteData(int, uint8_t* frame, int length) override {
        if (log.holdUntilClose) {
            held.append(reinterpret_cast<char*>(frame), length);
            return 1;
        }
        // The stream is a temporary that opens, appends and closes within this statement, so the
        // bytes are in the file when the call returns. Appending lets a second write make the file
        // 8 bytes long instead of replacing the first 4.
        std::ofstream(path, std::ios::binary | std::ios::app).write(reinterpret_cast<char*>(frame), length);
        return 1;
    }
    uint64_t GetTotalFrameSize() const override { return 0; }
    void SetStartTime(int64_t us) override { log.startTime = us; }
    int64_t GetFileStartTime() const override { return fileStart; }
    int64_t GetFileEndTime() const override { return fileStart; }
    void FilterNoVideo(int on) override { log.gapFilter = on; }
    int WriteBlankFrame(const media::FrameHeader&, int) override { return 0; }
    int GetLastErrorCode() const override { return 0; }
    // Only the user pointer is kept, to show that it arrives unchanged; the callback itself is not
    // called by this writer.
    void SetFrameTimeCallBack(void* user, korvane::FrameTimeCallBack) override { log.user = user; }
    void EnableWatermarking(int on) override { log.watermark = on; }

private:
    std::string path;
    int64_t fileStart;
    Log& log;
    std::string held;
};

class ExportFilesTest : public ::testing::Test {
protected:
    testing_support::TestFolder folder;
    FakeWriter::Log log;
    // Microseconds, the unit the writer reports: second 1398381130 times 1000000. The LL suffix
    // makes the product 64-bit, as it would overflow a 32-bit int.
    int64_t fileStart = 1398381130LL * 1000000;
    bool failOpen = false;
    std::vector<std::string> lines;

    // Both callbacks capture the fixture, so the result must not outlive the test. failOpen and
    // fileStart are read when a writer is opened, not when this is called, so a test may set them
    // at any time before the file is opened.
    CExportFiles Files() {
        return CExportFiles([this](int, int, const std::string& text) { lines.push_back(text); },
                            [this](int type, const std::string& path) -> std::unique_ptr<CExportWriter> {
                                // Returns before the request is recorded, so opened lists only the
                                // files for which a writer was really made.
                                if (failOpen) return nullptr;
                                opened.push_back({type, path});
                                return std::make_unique<FakeWriter>(path, fileStart, log);
                            });
    }
    // Convert type 2 makes an AVI file and 0 a RAW one. The start time is in milliseconds and
    // names the same second as fileStart.
    ExportSettings Settings(int convertType = 2) {
        ExportSettings s;
        s.convertType = convertType;
        s.folder = folder.path;
        s.baseName = "Cam1";
        s.startTimeMs = 1398381130000;
        return s;
    }
    // Needs an open file: Writer() is null when none could be opened. Each call adds exactly 4
    // bytes, so a file's size tells how many calls went to it.
    void WriteSome(CExportFiles& files) {
        uint8_t bytes[4] = {1, 2, 3, 4};
        files.Writer()->WriteData(4, bytes, 4);
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder.path)) names.push_back(e.path().filename());
        // A directory iterator gives entries in no set order, so they are sorted to compare with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::pair<int, std::string>> opened;
};

// Follows one file from start to end. HandleConvertFile with true first opens a file under a
// temporary name in the target folder; with false it finishes that file and gives it its final
// name.
TEST_F(ExportFilesTest, FinalNameFromTheFirstFrameAndTheSettingsHandedOver) {
    CExportFiles files = Files();
    ExportSettings s = Settings();
    s.osd = true;
    s.timeStampStyle = 4;
    s.osdText = "Gate";
    s.watermark = true;
    int user = 0;
    files.Begin(s, &user, nullptr);
    ASSERT_TRUE(files.HandleConvertFile(true, false, ""));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, korvane::kAviExportWriter);
    EXPECT_EQ(fs::path(opened[0].second).parent_path(), fs::path(folder.path));
    // rfind with position 0 can match only at the very start, so a result of 0 means the name
    // begins with "Temp_".
    EXPECT_EQ(fs::path(opened[0].second).filename().string().rfind("Temp_", 0), 0u);
    EXPECT_EQ(fs::path(opened[0].second).extension(), ".avi");
    EXPECT_EQ(log.osd, "%YY/%MM/%DD %hh:%mm:%ss %TZ Gate");
    EXPECT_EQ(log.gapFilter, 0);
    // The settings hold milliseconds and the writer takes microseconds, hence the factor of 1000.
    // FileStartText below is in milliseconds again.
    EXPECT_EQ(log.startTime, 1398381130000LL * 1000);
    EXPECT_EQ(log.watermark, 1);
    EXPECT_EQ(log.user, &user);
    WriteSome(files);
    ASSERT_TRUE(files.HandleConvertFile(false, false, ""));
    EXPECT_EQ(Names(), std::vector<std::string>{"Cam1_20140424231210.avi"});
    EXPECT_EQ(files.FileStartText(), "1398381130000");
    EXPECT_FALSE(files.RenameFailed());
}

TEST_F(ExportFilesTest, NamesNeverCollideWithEarlierFilesOrTheUsers) {
    // A file the user already has under the final name stays as it is.
    std::ofstream(folder.path + "/Cam1_20140424231210.raw") << "mine";
    CExportFiles files = Files();
    files.Begin(Settings(0), nullptr, nullptr);
    ASSERT_TRUE(files.HandleConvertFile(true, false, ""));
    EXPECT_EQ(opened.back().first, korvane::kRawExportWriter);
    WriteSome(files);
    // Two files of one export whose first frames share a second.
    ASSERT_TRUE(files.HandleConvertFile(true, false, ""));
    WriteSome(files);
    WriteSome(files);
    ASSERT_TRUE(files.HandleConvertFile(false, false, ""));
    EXPECT_EQ(Names(), (std::vector<std::string>{"Cam1_20140424231210.raw", "Cam1_20140424231210_1.raw",
                                                 "Cam1_20140424231210_2.raw"}));
    std::string mine;
    std::ifstream(folder.path + "/Cam1_20140424231210.raw") >> mine;
    EXPECT_EQ(mine, "mine");
    // The sizes tell the two files apart: one write went to the first and two to the second, so
    // the suffixes follow the order in which the files were finished.
    EXPECT_EQ(fs::file_size(folder.path + "/Cam1_20140424231210_1.raw"), 4u);
    EXPECT_EQ(fs::file_size(folder.path + "/Cam1_20140424231210_2.raw"), 8u);
    EXPECT_EQ(files.FinishedFiles().size(), 2u);
}

TEST_F(ExportFilesTest, StoppedEmptyOrTimelessFilesAreRemoved) {
    struct Row {
        bool write;
        bool stop;
        int64_t start;
    };
    // The rows copy fileStart here, before the loop overwrites it. They stand for a stopped
    // export, a file with nothing written, and a file whose writer reports a start time of 0.
    const Row rows[] = {{true, true, fileStart}, {false, false, fileStart}, {true, false, 0}};
    for (const Row& row : rows) {
        fileStart = row.start;
        CExportFiles files = Files();
        files.Begin(Settings(), nullptr, nullptr);
        ASSERT_TRUE(files.HandleConvertFile(true, false, ""));
        if (row.write) WriteSome(files);
        // Removing the file is not a failure: the call still returns true in all three cases.
        ASSERT_TRUE(files.HandleConvertFile(false, row.stop, ""));
        EXPECT_TRUE(Names().empty()) << row.write << row.stop << row.start;
    }
}

// A small export whose bytes all wait in the writer's buffer until the close
// is not an empty file: its size counts once it is closed.
TEST_F(ExportFilesTest, AFileWrittenOnlyAtItsCloseIsKept) {
    log.holdUntilClose = true;
    // Both formats finish in the same folder under the same base name. Their extensions differ, so
    // neither needs a numbered suffix.
    for (int convertType : {0, 2}) {
        CExportFiles files = Files();
        files.Begin(Settings(convertType), nullptr, nullptr);
        ASSERT_TRUE(files.HandleConvertFile(true, false, ""));
        WriteSome(files);
        ASSERT_TRUE(files.HandleConvertFile(false, false, ""));
        EXPECT_EQ(files.FinishedFiles().size(), 1u) << convertType;
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"Cam1_20140424231210.avi", "Cam1_20140424231210.raw"}));
    EXPECT_EQ(fs::file_size(folder.path + "/Cam1_20140424231210.raw"), 4u);
}

TEST_F(ExportFilesTest, AFinalNameThatCannotBeMadeKeepsTheTemporaryFile) {
    CExportFiles files = Files();
    ExportSettings s = Settings();
    s.baseName = std::string(300, 'n');  // longer than any file name may be
    files.Begin(s, nullptr, nullptr);
    ASSERT_TRUE(files.HandleConvertFile(true, false, ""));
    // Taken while the file is still open, to compare with what remains in the folder afterwards.
    const std::string temporary = fs::path(files.TemporaryPath()).filename();
    WriteSome(files);
    // The close went well, so the call returns true; only RenameFailed tells that the final name
    // was not given.
    ASSERT_TRUE(files.HandleConvertFile(false, false, ""));
    EXPECT_TRUE(files.RenameFailed());
    EXPECT_EQ(Names(), std::vector<std::string>{temporary});
    EXPECT_EQ(fs::file_size(folder.path + "/" + temporary), 4u);
}

// A file whose close fails is not whole: it keeps its temporary name, as
// after a failed rename, no next file is opened in its place, and the
// failure is told; a stopped export's file goes all the same.
TEST_F(ExportFilesTest, AFileThatCannotBeFinishedKeepsTheTemporaryNameAndEndsTheFiles) {
    log.closeFails = true;
    for (const bool create : {false, true}) {
        SCOPED_TRACE(create ? "changing files" : "at the end");
        CExportFiles files = Files();
        files.Begin(Settings(), nullptr, nullptr);
        ASSERT_TRUE(files.HandleConvertFile(true, false, ""));
        const std::string temporary = fs::path(files.TemporaryPath()).filename();
        WriteSome(files);
        // Forgets the first open, so that any entry found after the next call would be a file
        // opened in place of the failed one.
        opened.clear();
        EXPECT_FALSE(files.HandleConvertFile(create, false, ""));
        EXPECT_EQ(files.Writer(), nullptr);
        EXPECT_TRUE(opened.empty());
        EXPECT_TRUE(files.FinishedFiles().empty());
        EXPECT_EQ(Names(), std::vector<std::string>{temporary});
        // The kept file would otherwise still be in the folder in the next pass and in the stopped
        // export below, both of which check the whole list of names.
        fs::remove(folder.path + "/" + temporary);
    }
    CExportFiles files = Files();
    files.Begin(Settings(), nullptr, nullptr);
    ASSERT_TRUE(files.HandleConvertFile(true, false, ""));
    WriteSome(files);
    // Stopping does not hide the failed close: the result is still false, although the file is
    // removed.
    EXPECT_FALSE(files.HandleConvertFile(false, true, ""));
    EXPECT_TRUE(Names().empty());
}

TEST_F(ExportFilesTest, AWriterThatCannotOpenLeavesNoFile) {
    failOpen = true;
    CExportFiles files = Files();
    files.Begin(Settings(), nullptr, nullptr);
    EXPECT_FALSE(files.HandleConvertFile(true, false, ""));
    EXPECT_EQ(files.Writer(), nullptr);
    EXPECT_TRUE(Names().empty());
}

// FakeWriter overrides none of the fisheye calls, so the values read back are those held by the
// CExportWriter base. The single rotation given, 2, becomes the width of view 1, and the height
// takes the default of 1.
TEST_F(ExportFilesTest, FisheyeSettingsReachTheWritersOwnState) {
    CExportFiles files = Files();
    ExportSettings s = Settings();
    s.dewarp = true;
    s.fisheyeXml = "<F Mode=\"4\"><Setting Index=\"1\"><DefaultPan>30</DefaultPan><DefaultRotateX>2</DefaultRotateX>"
                   "</Setting></F>";
    files.Begin(s, nullptr, nullptr);
    ASSERT_TRUE(files.HandleConvertFile(true, false, ""));
    // The reference is good only while this file is open, so the checks come before the last call,
    // which ends the file.
    CExportWriter& writer = *files.Writer();
    EXPECT_TRUE(writer.IsEnabled());
    EXPECT_EQ(writer.LayoutMode(), 4);
    EXPECT_EQ(writer.View(1).wallPanoramaWidth, 2.0);
    EXPECT_EQ(writer.View(1).wallPanoramaHeight, 1.0);
    files.HandleConvertFile(false, true, "");
}

}  // namespace
