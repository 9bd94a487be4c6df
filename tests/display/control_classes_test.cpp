// Where the display program finds a page's control classes: the control
// libraries beside the program without registration, or a class's
// registration entry in the registry file; anything else is no control.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "display/ControlClasses.h"
#include "platform/registry/Registry.h"
#include "platform/com/Com.h"
#include "tests/support/TestFolder.h"

namespace fs = std::filesystem;
using platform::com::Guid;

namespace {

const std::string kLibraries = DORIVAN_BINARY_DIR "/lib";
constexpr Guid kViewer{0xB7F1C3A2, 0x5E49, 0x4D82, {0x9C, 0x06, 0x3A, 0x8E, 0x1D, 0x7B, 0x42, 0xF5}};
constexpr Guid kUtility{0x1E6C8B3F, 0xD4A7, 0x4953, {0xB2, 0x8E, 0x6F, 0x0D, 0x2A, 0x91, 0xC7, 0xB4}};
// No library has this class, so it drives the case where both lookup and creation fail.
constexpr Guid kNobody{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// Gives each test its own folder with an empty program directory inside, so no library lies beside
// the program until a test links one there.
class ControlClassesTest : public testing::Test {
protected:
    void SetUp() override {
        folder = testing_support::MakeSettingsFolder("dorivan-control-classes");
        // An empty path must stop the setup here, since program would otherwise become /program at
        // the root.
        ASSERT_FALSE(folder.empty());
        program = folder + "/program";
        fs::create_directories(program);
    }
    // Links to the libraries are removed as links; the built files they point to stay.
    void TearDown() override { fs::remove_all(folder); }

    std::string folder, program;
};

TEST_F(ControlClassesTest, LibrariesBesideTheProgramServeTheirClassesWithoutRegistration) {
    for (const char* name : {"libvidorna.so", "libkorvane.so"})
        fs::create_symlink(kLibraries + "/" + name, program + "/" + name);
    platform::Registry registry;
    display::ControlClasses classes(program, registry);
    struct Case {
        Guid clsid;
        std::string library;  // empty: no library has it
    };
    const Case cases[] = {
        {kViewer, program + "/libvidorna.so"},
        {kUtility, program + "/libkorvane.so"},
        {kNobody, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clsid.ToString());
        // The path expected is that of the link in the program folder, not of the file it leads
        // to.
        EXPECT_EQ(classes.LibraryOf(c.clsid), c.library);
        std::string why;
        platform::com::IDispatch* control = classes.Create(c.clsid, why);
        // Creation must succeed exactly when a library has the class. A control that was made
        // carries a reference the test gives back; a failure must name the class id in its reason.
        EXPECT_EQ(control != nullptr, !c.library.empty()) << why;
        if (control) control->Release();
        else EXPECT_NE(why.find(c.clsid.ToString()), std::string::npos) << why;
    }
}

TEST_F(ControlClassesTest, ARegisteredClassIsFoundWhereItsEntrySays) {
    platform::Registry registry;
    // No library is linked and no entry is written yet, so the class is not found; the later find
    // can then only come from the entry.
    display::ControlClasses unregistered(program, registry);
    EXPECT_EQ(unregistered.LibraryOf(kUtility), "");

    // The entry registration writes for the class.
    ASSERT_TRUE(registry.WriteString("HKCR\\CLSID\\" + kUtility.ToString() + "\\InprocServer32", "",
                                     kLibraries + "/libkorvane.so"));
    display::ControlClasses registered(program, registry);
    EXPECT_EQ(registered.LibraryOf(kUtility), kLibraries + "/libkorvane.so");
    std::string why;
    platform::com::IDispatch* control = registered.Create(kUtility, why);
    ASSERT_NE(control, nullptr) << why;
    platform::com::DISPID id = 0;
    // Finding a member by name shows that the object made from the registered library answers
    // calls, which a non-null pointer alone would not.
    EXPECT_TRUE(platform::com::Succeeded(control->GetIDOfName("checkfolderpath", &id)));
    control->Release();
    // Another class is not served by the utility's entry.
    EXPECT_EQ(registered.LibraryOf(kViewer), "");
}

}  // namespace
