// The XDG user directories: how a user-dirs.dirs line is read, and the
// fallbacks when the file or a line is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fs/SpecialFolders.h"
#include "tests/support/TestFolder.h"

namespace {

using platform::SpecialFolder;

// Checks the user directories at two levels: UserDirFromText on literal text with a given home,
// and SpecialFolderPath on a file below a temporary home. The second test depends on its order: it
// asks for the fallbacks while there is no file, then writes the file and asks for the desktop
// again, so an answer kept from the first lookup would fail.
TEST(SpecialFolders, ReadsUserDirsLines) {
    const std::string text =
        "# written by xdg-user-dirs-update\n"
        "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
        "XDG_DOCUMENTS_DIR=\"/data/docs/\"\n"
        "XDG_MUSIC_DIR=\"$HOME\"\n"
        "XDG_VIDEOS_DIR=relative\n"
        "XDG_PICTURES_DIR=\"Pictures\"\n"
        "  XDG_TEMPLATES_DIR = \"$HOME/A\"\n"
        "XDG_TEMPLATES_DIR=\"$HOME/B\"\n";
    struct Row {
        const char* key;
        const char* path;
    };
    // $HOME is replaced by the home passed to the call, and a trailing slash is dropped. A missing
    // key and a value that cannot be used both give an empty string.
    const Row rows[] = {
        {"XDG_DESKTOP_DIR", "/home/op/Bureau"}, {"XDG_DOCUMENTS_DIR", "/data/docs"}, {"XDG_MUSIC_DIR", "/home/op"},
        {"XDG_VIDEOS_DIR", ""},  // not quoted
        {"XDG_PICTURES_DIR", ""},  // neither $HOME nor absolute
        {"XDG_TEMPLATES_DIR", "/home/op/B"},  // the last line wins
        {"XDG_DOWNLOAD_DIR", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(platform::UserDirFromText(text, row.key, "/home/op"), row.path) << row.key;
}

TEST(SpecialFolders, FallBackAsXdgUserDirDoes) {
    testing_support::TestFolder folder;
    const std::string home = folder.path + "/home";
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    setenv("XDG_CACHE_HOME", "not/absolute", 1);
    EXPECT_EQ(platform::SpecialFolderPath(SpecialFolder::Desktop), home + "/Desktop");
    // Documents falls back to the home folder itself, where Desktop gets a folder of its own name.
    EXPECT_EQ(platform::SpecialFolderPath(SpecialFolder::Documents), home);
    EXPECT_EQ(platform::SpecialFolderPath(SpecialFolder::Config), home + "/.config");
    EXPECT_EQ(platform::SpecialFolderPath(SpecialFolder::Cache), home + "/.cache");
    // An ofstream creates no folders, so .config has to exist first.
    std::filesystem::create_directories(home + "/.config");
    // The temporary stream is flushed and closed at the end of this statement, before the next
    // lookup reads the file.
    std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    EXPECT_EQ(platform::SpecialFolderPath(SpecialFolder::Desktop), home + "/Schreibtisch");
    EXPECT_FALSE(std::filesystem::exists(home + "/Schreibtisch"));  // nothing is created
    setenv("HOME", saved.c_str(), 1);
    unsetenv("XDG_CACHE_HOME");
}

}  // namespace
