// The control's file and folder members show GTK's choosers where its host
// has a display (an X server of the test's own, answered with keys as a user
// would), and answer as cancelled where the host has none.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/ChooserAnswer.h"
#include "tests/support/TestFolder.h"
#include "tests/support/XServer.h"
#include "tests/viewer/ControlHarness.h"
#include "utility/Brimsel.h"

namespace {

using korvane::CBrimsel;
using platform::com::S_OK;
using platform::com::Variant;

// Calls the control's dialog members by name through the harness and checks what a caller gets
// back. One test runs them with no display set up by the test and expects an immediate cancelled
// answer. The other starts a virtual X server, points GTK at it, and lets a ChooserAnswer type
// into or escape from each chooser while the member call waits for its result.
class BrimselDialogTest : public viewer_testing::ControlHarnessFor<CBrimsel> {
protected:
    CBrimsel* Make() override { return CBrimsel::Create(); }
    testing_support::TestFolder folder;
};

TEST_F(BrimselDialogTest, AHostWithoutADisplayGetsCancelledAtOnce) {
    Variant chosen;
    EXPECT_EQ(TryCall("OpenFileDialog", {Variant::FromLong(1), Variant::FromText(""), Variant::FromText(""),
                                         Variant::FromText("")},
                      &chosen),
              S_OK);
    // A cancelled file choice comes back as an empty variant, a cancelled folder choice as empty
    // text.
    EXPECT_TRUE(chosen.IsEmpty());
    EXPECT_EQ(Call("OpenFolderDialog", {Variant::FromText("Where to export"), Variant::FromText(folder.path)}).Text(),
              "");
}

TEST_F(BrimselDialogTest, AHostWithADisplayShowsTheChooser) {
    testing_support::XServer server("brimsel-dialog");
    if (!server.Start("Xvfb -screen 0 1024x768x24 -nolisten tcp")) GTEST_SKIP() << "Xvfb did not start";
    ::setenv("DISPLAY", server.Display().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    // The environment has to be set first, because GTK reads DISPLAY when it starts. With the
    // portal switched off, the chooser is GTK's own window on this server.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    const std::string clip = folder.path + "/clip.avi";
    std::ofstream(clip) << "x";
    // The answering side is set up before the call, since OpenFileDialog gives its result once the
    // chooser has been answered.
    auto user = std::make_unique<testing_support::ChooserAnswer>(
        server.Display(), "Open",
        std::vector<std::string>{"key ctrl+l", "key ctrl+a", "type '" + clip + "'", "key Return"});
    const Variant chosen = Call("OpenFileDialog", {Variant::FromLong(1), Variant::FromText(""), Variant::FromText(""),
                                                   Variant::FromText("")});
    user->Answered();
    EXPECT_EQ(chosen.Text(), clip);

    user = std::make_unique<testing_support::ChooserAnswer>(server.Display(), "Where to export",
                                                            std::vector<std::string>{"key Escape"});
    EXPECT_EQ(Call("OpenFolderDialog", {Variant::FromText("Where to export"), Variant::FromText(folder.path)}).Text(),
              "");
    user->Answered();
}

}  // namespace
