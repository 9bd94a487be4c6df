// GTK's file and folder choosers on an X server of the test's own (Xvfb),
// answered the way a user would, with keys typed by xdotool.
#include "platform/window/FileChooserGtk.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChooserAnswer.h"
#include "tests/support/TestFolder.h"
#include "tests/support/XServer.h"

namespace {

using namespace platform;

TEST(GtkFileChooser, AnswersAsTheUserDoes) {
    testing_support::XServer server("file-chooser");
    if (!server.Start("Xvfb -screen 0 1024x768x24 -nolisten tcp")) GTEST_SKIP() << "Xvfb did not start";
    ::setenv("DISPLAY", server.Display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    // No session bus: one started for this X server would end with it, and
    // GLib ends a program whose session bus goes away.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    testing_support::TestFolder folder;
    gtk::CGtkFileChooser chooser;

    // Save: the proposed name is selected, so typing replaces it.
    std::filesystem::create_directories(folder.path + "/lists");
    FileChoiceRequest save;
    save.open = false;
    save.title = "Save lists";
    save.initialFolder = folder.path + "/lists";
    save.fileName = "events.xml";
    save.filters = {{"XML files", {"*.xml"}}};
    auto user = std::make_unique<testing_support::ChooserAnswer>(server.Display(), "Save lists",
                                         std::vector<std::string>{"key ctrl+a", "type 'picked.xml'", "key Return"});
    std::optional<std::string> chosen = chooser.ChooseFile(save);
    user->Answered();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, folder.path + "/lists/picked.xml");

    // Open: a typed path.
    std::ofstream(folder.path + "/clip.avi") << "x";
    FileChoiceRequest open;
    open.title = "Open clip";
    user = std::make_unique<testing_support::ChooserAnswer>(
        server.Display(), "Open clip",
        std::vector<std::string>{"key ctrl+l", "key ctrl+a", "type '" + folder.path + "/clip.avi'", "key Return"});
    chosen = chooser.ChooseFile(open);
    user->Answered();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, folder.path + "/clip.avi");

    // Escape cancels.
    user = std::make_unique<testing_support::ChooserAnswer>(server.Display(), "Pick a folder", std::vector<std::string>{"key Escape"});
    EXPECT_FALSE(chooser.ChooseFolder("Pick a folder", folder.path));
    user->Answered();
}

}  // namespace
