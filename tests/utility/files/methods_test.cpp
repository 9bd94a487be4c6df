// The file, folder and XML file methods in temporary folders: encodings,
// atomic writes, probes that never touch a user's file, folder trees and
// the current drive, the escape tables, choosers (scripted) and the file
// manager (started as recording programs).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/window/FileChooser.h"
#include "tests/support/TestFolder.h"
#include "utility/files/FileMethods.h"

namespace {

using namespace korvane;
namespace fs = std::filesystem;

// Runs CFileMethods on real files in a temporary folder, where root/c, root/d and root/e stand for
// the Windows drives. Most tests prepare or inspect files by their Linux path through Drive, and
// call the methods with Windows paths, so path mapping is checked along the way. Results are
// mostly short texts such as "success" and "fail". Choosers are replaced by a scripted one that
// records its requests, and the file manager by shell scripts that log their arguments, which
// ExplorerTest sets up before it builds its CFileMethods.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes can be read back once
    // this returns. Empty bytes still create the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

class FilesTest : public ::testing::Test {
protected:
    std::string Root() const { return folder.path + "/root"; }
    std::string Drive(char letter) const { return Root() + "/" + std::string(1, letter); }
    // Declared before files, so the folder outlives the object that works in it.
    testing_support::TestFolder folder;
    CFileMethods files;
};

TEST_F(FilesTest, ReadsTextInEveryEncodingItsMarkNames) {
    const std::string expected = "<a>Z\xC3\xBCrich \xE2\x82\xAC</a>";  // "Zürich €"
    struct Row {
        const char* name;
        std::string bytes;
    };
    // The UTF-16 rows hold zero bytes, so their length is passed explicitly: 2 bytes of mark plus
    // 15 characters of 2 bytes make 32. Without it the string would end at the first zero.
    const Row rows[] = {
        {"utf8-mark.xml", "\xEF\xBB\xBF" + expected},
        {"utf8.xml", expected},
        {"utf16le.xml", std::string("\xFF\xFE<\0a\0>\0Z\0\xFC\0r\0i\0c\0h\0 \0\xAC\x20<\0/\0a\0>\0", 32)},
        {"utf16be.xml", std::string("\xFE\xFF\0<\0a\0>\0Z\0\xFC\0r\0i\0c\0h\0 \x20\xAC\0<\0/\0a\0>", 32)},
        // The text ends at the first zero character.
        {"zero.xml", expected + std::string("\0tail", 5)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteBytes(Drive('c') + "/lists/" + row.name, row.bytes);
        FileText text = files.ReadXMLFile(std::string("C:\\lists\\") + row.name);
        ASSERT_EQ(text.result, FileReadResult::Ok);
        EXPECT_EQ(text.text, expected);
    }
    // An empty file is a good read of no text, told apart from a path that cannot be opened as a
    // file.
    WriteBytes(Drive('c') + "/lists/empty.xml", "");
    EXPECT_EQ(files.ReadXMLFile("C:\\lists\\empty.xml").result, FileReadResult::Ok);
    EXPECT_EQ(files.ReadXMLFile("C:\\lists\\empty.xml").text, "");
    EXPECT_EQ(files.ReadXMLFile("C:\\lists\\missing.xml").result, FileReadResult::CannotOpen);
    EXPECT_EQ(files.ReadXMLFile("C:\\lists").result, FileReadResult::CannotOpen);
    // Relative paths start at the root of the current drive.
    EXPECT_EQ(files.ReadXMLFile("\\lists\\utf8.xml").text, expected);
}

TEST_F(FilesTest, WholeFileReadsAreBounded) {
    const std::string path = Drive('c') + "/big.xml";
    WriteBytes(path, "x");
    fs::resize_file(path, kMaxWholeFile + 1);  // sparse: no disk space taken
    FileText text = files.ReadXMLFile("C:\\big.xml");
    EXPECT_EQ(text.result, FileReadResult::TooLarge);
    EXPECT_TRUE(text.text.empty());
}

TEST_F(FilesTest, WritesXmlFilesWithMarkAndNameRules) {
    struct Row {
        const char* name;
        const char* written;
    };
    // The extension is compared without regard to case, and .xml is added to a name rather than
    // replacing its ending: list.txt becomes list.txt.xml, while list.XLS stays.
    const Row rows[] = {{"list.XLS", "list.XLS"}, {"list.txt", "list.txt.xml"}, {"a.Xml", "a.Xml"}, {"b", "b.xml"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(files.WriteXmlFile("C:\\data\\lists", row.name, "<l>\xC3\xA9</l>"), "success");
        EXPECT_EQ(ReadBytes(Drive('c') + "/data/lists/" + row.written), "\xEF\xBB\xBF<l>\xC3\xA9</l>");
    }
    // Reading drops the mark that writing put in front, so the text comes back as it was given.
    EXPECT_EQ(files.ReadXMLFile("C:\\data\\lists\\b.xml").text, "<l>\xC3\xA9</l>");
    // A folder path with a trailing separator and a Linux path work alike.
    ASSERT_EQ(files.WriteXmlFile(folder.path + "/plain/", "p.xml", "x"), "success");
    EXPECT_EQ(ReadBytes(folder.path + "/plain/p.xml"), "\xEF\xBB\xBFx");
    // A folder that cannot be made.
    WriteBytes(Drive('c') + "/afile", "");
    EXPECT_EQ(files.WriteXmlFile("C:\\afile\\sub", "x.xml", "x"), "fail");
}

// A write cut short (here by the file size limit, as a full disk would)
// leaves the old file as it was, and no partial file beside it.
TEST_F(FilesTest, AFailedWriteKeepsTheOldFile) {
    ASSERT_EQ(files.WriteXmlFile("C:\\data", "keep.xml", "<old/>"), "success");
    struct sigaction ignore {}, previous {};
    // Writing past the file size limit raises SIGXFSZ, which by default ends the process. Ignored,
    // it lets the write fail with an error that WriteXmlFile can report.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // The soft limit alone is lowered, so it can be raised again without privileges. At 4096 bytes
    // it stops the 20000 byte text partway.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string result = files.WriteXmlFile("C:\\data", "keep.xml", std::string(20000, 'n'));
    // The limit holds for the whole process, so it is put back before the checks.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(result, "fail");
    EXPECT_EQ(ReadBytes(Drive('c') + "/data/keep.xml"), "\xEF\xBB\xBF<old/>");
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(Drive('c') + "/data")) entries += entry.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1u);
}

TEST_F(FilesTest, CheckFolderPathNeverTouchesAUsersFile) {
    const std::string clips = Drive('c') + "/clips";
    // A file is already there for the check to damage; its bytes and the number of entries are
    // compared afterwards.
    WriteBytes(clips + "/test.file", "the user's own");
    EXPECT_EQ(files.CheckFolderPath("C:\\clips"), "success");
    EXPECT_EQ(files.CheckFolderPath("C:\\clips\\"), "success");
    EXPECT_EQ(ReadBytes(clips + "/test.file"), "the user's own");
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(clips)) entries += entry.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1u);  // no probe left behind
    EXPECT_EQ(files.CheckFolderPath("C:\\missing"), "fail");
    EXPECT_EQ(files.CheckFolderPath("C:\\clips\\test.file"), "fail");  // not a folder
    EXPECT_EQ(files.CheckFolderPath(""), "fail");
}

TEST_F(FilesTest, ExistenceMeansReadable) {
    WriteBytes(Drive('c') + "/a.txt", "a");
    struct Row {
        std::string name;
        const char* answer;
    };
    // Drive letters work in either case and with either slash, and a bare name is looked up at the
    // root of the current drive. The drive's root exists but is a folder, so it answers "0".
    const Row rows[] = {{"C:\\a.txt", "1"}, {"c:/a.txt", "1"}, {Drive('c') + "/a.txt", "1"}, {"a.txt", "1"},
                        {"C:\\b.txt", "0"}, {"", "0"},          {"C:\\", "0"}};
    for (const Row& row : rows) EXPECT_EQ(files.isExistsFile(row.name), row.answer) << row.name;
}

TEST_F(FilesTest, FolderTreesAndTheCurrentDrive) {
    fs::create_directories(Drive('d') + "/a");
    EXPECT_EQ(files.CurrentDrive(), 'C');
    // Both missing levels, b and c, are made in one call, which also moves the current drive to D.
    EXPECT_EQ(files.CreateFolder("D:\\a\\b\\c"), "success");
    EXPECT_TRUE(fs::is_directory(Drive('d') + "/a/b/c"));
    EXPECT_EQ(files.CurrentDrive(), 'D');
    // A path without a drive now starts at the root of D.
    EXPECT_EQ(files.CreateFolder("\\x\\\\y"), "success");
    EXPECT_TRUE(fs::is_directory(Drive('d') + "/x/y"));
    EXPECT_EQ(files.CreateFolder("e:\\lower"), "success");
    EXPECT_EQ(files.CurrentDrive(), 'E');
    // A drive name that is not a single letter is refused and leaves the current drive at E.
    EXPECT_EQ(files.CreateFolder("1:\\x"), "fail");
    EXPECT_EQ(files.CreateFolder("ab:\\x"), "fail");
    EXPECT_EQ(files.CurrentDrive(), 'E');
    EXPECT_EQ(files.CreateFolder(""), "fail");
    WriteBytes(Drive('e') + "/file", "");
    EXPECT_EQ(files.CreateFolder("E:\\file\\sub"), "fail");
    // Another control keeps its own drive.
    CFileMethods other;
    EXPECT_EQ(other.CurrentDrive(), 'C');
}

TEST(PercentEscape, BothTables) {
    struct Row {
        const char* text;
        int kind;
        const char* escaped;
    };
    // Kind 2 covers the characters Windows forbids in file names, so a:b?c gives a%3Ab%3Fc, while
    // kind 1 leaves the colon and question mark alone. Kind 3 changes nothing, and the UTF-8 bytes
    // of an accented letter pass through.
    const Row rows[] = {
        {"a:b?c", 2, "a%3Ab%3Fc"},
        {"a:b?c", 1, "a:b?c"},
        {"\"*/:<>?\\|", 2, "%22%2A%2F%3A%3C%3E%3F%5C%7C"},
        {"!\"#$%&';", 1, "%21%22%23%24%25%26%27%3B"},
        {"100%", 1, "100%25"},
        {"Z\xC3\xBCrich?", 2, "Z\xC3\xBCrich%3F"},
        {"a:b", 3, "a:b"},
    };
    for (const Row& row : rows) EXPECT_EQ(PercentEscape(row.text, row.kind), row.escaped) << row.text;
}

TEST_F(FilesTest, ChoosersGetTheRequestAndCanBeCancelled) {
    platform::CScriptedFileChooser chooser;
    CFileMethods methods(&chooser);
    // The scripted answer is set before each call that is meant to reach the chooser.
    chooser.Answer("/home/op/out");
    std::optional<std::string> chosen =
        methods.OpenFileDialog(0, "xml", "XML files (*.xml)|*.xml;*.XML|All files|*.*||", "C:\\lists\\a.xml");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, "/home/op/out.xml");  // the default extension for a typed name
    ASSERT_EQ(chooser.FileRequests().size(), 1u);
    platform::FileChoiceRequest request = chooser.FileRequests()[0];
    EXPECT_FALSE(request.open);
    EXPECT_EQ(request.fileName, Drive('c') + "/lists/a.xml");
    // The filter text alternates names and patterns between bars, with semicolons between
    // patterns; the closing double bar must not add a third, empty filter.
    ASSERT_EQ(request.filters.size(), 2u);
    EXPECT_EQ(request.filters[0].name, "XML files (*.xml)");
    EXPECT_EQ(request.filters[0].patterns, (std::vector<std::string>{"*.xml", "*.XML"}));
    EXPECT_EQ(request.filters[1].patterns, (std::vector<std::string>{"*.*"}));

    chooser.Answer("/home/op/in.avi");
    EXPECT_EQ(methods.OpenFileDialog(1, "xml", "Clips|*.avi", "a"), "/home/op/in.avi");
    chooser.Answer(std::nullopt);
    EXPECT_FALSE(methods.OpenFileDialog(1, "", "", ""));
    // Too long for the chooser's buffers: refused without asking.
    EXPECT_FALSE(methods.OpenFileDialog(1, "", std::string(256, 'f'), ""));
    EXPECT_FALSE(methods.OpenFileDialog(1, "", "", std::string(260, 'n')));
    // Three requests reached the chooser: the save, the open and the cancelled one. The two
    // overlong calls left no trace.
    EXPECT_EQ(chooser.FileRequests().size(), 3u);

    chooser.Answer("/home/op/clips");
    EXPECT_EQ(methods.OpenFolderDialog("Where to export", "C:\\clips"), "/home/op/clips");
    EXPECT_EQ(chooser.FolderRequests()[0], std::make_pair(std::string("Where to export"), Drive('c') + "/clips"));
    chooser.Answer(std::nullopt);
    EXPECT_EQ(methods.OpenFolderDialog("", ""), "");
    // No chooser at all: cancelled.
    EXPECT_FALSE(files.OpenFileDialog(1, "", "", ""));
    EXPECT_EQ(files.OpenFolderDialog("", ""), "");
}

TEST_F(FilesTest, SpecialFoldersByTheirWindowsIds) {
    std::string home = folder.path + "/home";
    // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
    std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder.path + "/config").c_str(), 1);
    WriteBytes(folder.path + "/config/user-dirs.dirs",
               "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_PICTURES_DIR=\"/srv/pictures\"\n");
    struct Row {
        long id;
        std::string path;
    };
    // Desktop and pictures come from user-dirs.dirs, with $HOME replaced by the home folder set
    // above. Id 0x0005 has no line there and gives the home folder, and ids without a counterpart
    // give empty text.
    const Row rows[] = {{0x0000, home + "/Bureau"}, {0x0010, home + "/Bureau"}, {0x0027, "/srv/pictures"},
                        {0x0005, home},             {0x0028, home},             {0x001a, folder.path + "/config"},
                        {0x0024, ""},               {-1, ""}};
    for (const Row& row : rows) EXPECT_EQ(files.GetFolderPath(row.id), row.path) << row.id;
    setenv("HOME", saved.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
}

// The file manager as recording programs: what they were started with.
class ExplorerTest : public FilesTest {
protected:
    void SetUp() override {
        // The log path must be known first, since Script writes it into each program's text.
        log = folder.path + "/started.log";
        settings.opener = Script("opener", 0);
        settings.dbusSend = Script("dbus-send", 0);
    }
    std::string Script(const std::string& name, int exitCode) {
        std::string path = folder.path + "/" + name;
        // Each start adds one line, with a bar after every argument, so an argument with spaces
        // still reads as one: "/c/My Clips" is logged as "/c/My Clips|".
        WriteBytes(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" + log + "'; done\necho >> '" +
                             log + "'\nexit " + std::to_string(exitCode) + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    // The lines the programs wrote, once `count` are there (they run on their own).
    std::string Lines(size_t count) {
        // Waits at most 500 times 10 ms, about 5 seconds, then returns what is there, so a program
        // that was not started fails the comparison instead of hanging the test.
        for (int i = 0; i < 500; ++i) {
            std::string text = ReadBytes(log);
            size_t lines = 0;
            for (char c : text) lines += c == '\n';
            if (lines >= count) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ReadBytes(log);
    }
    std::string log;
    FileManagerSettings settings;
};

TEST_F(ExplorerTest, FoldersOpenAndFilesShowSelected) {
    fs::create_directories(Drive('c') + "/My Clips");
    WriteBytes(Drive('c') + "/My Clips/a,b 'c'.avi", "x");
    CFileMethods methods(nullptr, settings);
    EXPECT_TRUE(methods.OpenExplorer("C:\\My Clips\\"));
    // Waiting for the first line here also fixes the order of the log before the next program
    // starts.
    EXPECT_EQ(Lines(1), Drive('c') + "/My Clips|\n");
    EXPECT_TRUE(methods.OpenExplorer("C:\\My Clips\\a,b 'c'.avi"));
    // The comma has to be escaped because dbus-send splits an array argument at commas; left as it
    // is, one file would arrive as two items.
    std::string uri = "file://" + Drive('c') + "/My%20Clips/a%2Cb%20%27c%27.avi";
    EXPECT_EQ(Lines(2), Drive('c') + "/My Clips|\n--session|--print-reply|--dest=org.freedesktop.FileManager1|"
                                      "--type=method_call|/org/freedesktop/FileManager1|"
                                      "org.freedesktop.FileManager1.ShowItems|array:string:" +
                            uri + "|string:|\n");
}

TEST_F(ExplorerTest, WithoutAFileManagerInterfaceTheFolderOpens) {
    // The script logs its start and then exits with 1, as dbus-send does when the call fails.
    settings.dbusSend = Script("no-dbus", 1);
    WriteBytes(Drive('c') + "/clips/a.avi", "x");
    CFileMethods methods(nullptr, settings);
    EXPECT_TRUE(methods.OpenExplorer("C:\\clips\\a.avi"));
    std::string text = Lines(2);
    // The leading newline requires the folder to come after the first line, the failed dbus-send.
    EXPECT_NE(text.find("\n" + Drive('c') + "/clips|\n"), std::string::npos) << text;
}

TEST_F(ExplorerTest, MissingPathsStartNothing) {
    CFileMethods methods(nullptr, settings);
    EXPECT_FALSE(methods.OpenExplorer("C:\\nothing\\"));
    EXPECT_FALSE(methods.OpenExplorer("C:\\nothing.avi"));
    EXPECT_FALSE(methods.OpenExplorer(""));
    fs::create_directories(Drive('c') + "/folder");
    EXPECT_FALSE(methods.OpenExplorer("C:\\folder"));  // a folder named as a file
    EXPECT_TRUE(methods.OpenExplorer("C:"));           // the drive's root
    // One line in the log, for the drive's root, shows none from the four refused calls.
    EXPECT_EQ(Lines(1), Drive('c') + "|\n");
}

}  // namespace
