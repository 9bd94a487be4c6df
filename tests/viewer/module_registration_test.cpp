// The control library as a host loads it: libvidorna.so's four entry
// points, its class objects and the registry entries it writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process/Host.h"
#include "platform/registry/Registry.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/Variant.h"
#include "tests/support/TestFolder.h"

namespace {

using namespace platform::com;

// Both texts have to be the IDs the library itself uses, since the tests look up class objects and
// registry keys by them. The result of Parse is used unchecked, so a malformed text must not be
// put here.
const Guid kControlClass = *Guid::Parse("{B7F1C3A2-5E49-4D82-9C06-3A8E1D7B42F5}");
const Guid kPageClass = *Guid::Parse("{C2A9E4D7-61B8-4F35-8D17-94F0B6E3A25C}");

// Loads the built library for each test and looks up its entry points by name, as a host would.
// Each test has its own settings folder, which also holds the registry file, so entries written by
// one test are not seen by the next.
class VidornaLibrary : public testing::Test {
protected:
    void SetUp() override {
        // Made before the library is loaded, so the folder is in place by the time any entry point
        // runs.
        folder = testing_support::MakeSettingsFolder("viewer-module");
        ASSERT_FALSE(folder.empty());
        ASSERT_TRUE(library.Load(DORIVAN_BINARY_DIR "/lib/libvidorna.so")) << library.Error();
        // The lookup goes by name alone and can't check the signature, so the type written here
        // has to agree with the exported function.
        registerServer = library.Find<HRESULT (*)()>("DllRegisterServer");
        unregisterServer = library.Find<HRESULT (*)()>("DllUnregisterServer");
        getClassObject = library.Find<HRESULT (*)(const Guid*, const Guid*, void**)>("DllGetClassObject");
        canUnloadNow = library.Find<HRESULT (*)()>("DllCanUnloadNow");
        // A fatal failure in SetUp keeps the test body from running, so no test calls a null
        // pointer.
        ASSERT_TRUE(registerServer && unregisterServer && getClassObject && canUnloadNow);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string folder;
    platform::SharedLibrary library;
    HRESULT (*registerServer)() = nullptr;
    HRESULT (*unregisterServer)() = nullptr;
    HRESULT (*getClassObject)(const Guid*, const Guid*, void**) = nullptr;
    HRESULT (*canUnloadNow)() = nullptr;
};

// Registers, reads the entries back through a registry object of its own, then unregisters and
// checks that the keys are gone.
TEST_F(VidornaLibrary, RegistrationWritesAndRemovesTheClassesAndTypeLibrary) {
    ASSERT_EQ(registerServer(), S_OK);
    platform::Registry registry;
    const std::string control = "HKCR\\CLSID\\" + kControlClass.ToString();
    EXPECT_EQ(registry.ReadString(control, ""), "Vidornex Control");
    EXPECT_EQ(registry.ReadString(control + "\\ProgID", ""), "VIDORNA.VidornaCtrl.1");
    // The value is stored as decimal text: 0x20000 is 131072 and 0x191 is 401, together 131473.
    EXPECT_EQ(registry.ReadString(control + "\\MiscStatus\\1", ""), "131473");  // 0x20191
    EXPECT_EQ(registry.ReadString(control + "\\TypeLib", ""), "{6A3D1F40-27C5-4E18-9B62-5D0E8F7C3A91}");
    const auto server = registry.ReadString(control + "\\InprocServer32", "");
    // Stops the test here if the entry is missing, because the next line dereferences it.
    ASSERT_TRUE(server.has_value());
    // Only the file name is compared, as the folder in front of it depends on where the build
    // lives.
    EXPECT_NE(server->find("libvidorna.so"), std::string::npos);
    EXPECT_EQ(registry.ReadString(control + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(registry.ReadString("HKCR\\CLSID\\" + kPageClass.ToString(), ""), "Vidornex Property Page");
    EXPECT_TRUE(registry.HasKey("HKCR\\TypeLib\\{6A3D1F40-27C5-4E18-9B62-5D0E8F7C3A91}\\1.0"));

    ASSERT_EQ(unregisterServer(), S_OK);
    EXPECT_FALSE(registry.HasKey(control));
    EXPECT_FALSE(registry.HasKey("HKCR\\VIDORNA.VidornaCtrl.1"));
    EXPECT_FALSE(registry.HasKey("HKCR\\TypeLib\\{6A3D1F40-27C5-4E18-9B62-5D0E8F7C3A91}"));
    EXPECT_EQ(unregisterServer(), S_OK);  // nothing left to remove is no failure
}

TEST_F(VidornaLibrary, AnUnwritableRegistryFailsAtTheTypeLibrary) {
    std::filesystem::create_directories(folder + "/registry.xml");  // a folder where the file should be
    // The code tells which step gave up: the type library's, not a general failure.
    EXPECT_EQ(registerServer(), SELFREG_E_TYPELIB);
}

// Follows a host's whole path: class object, control, a property written and read by name,
// release. The unload answers on the way show that the library counts its live objects.
TEST_F(VidornaLibrary, AHostMakesTheControlThroughItsClassObject) {
    void* raw = nullptr;
    // An interface ID is no class the library offers, so it serves as an unknown class.
    EXPECT_EQ(getClassObject(&IID_IDispatch, &IID_IClassFactory, &raw), CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(getClassObject(&kControlClass, &IID_IClassFactory, &raw), S_OK);
    auto* factory = static_cast<IClassFactory*>(raw);
    void* made = nullptr;
    // CreateInstance returns the interface that was asked for as void*, so the cast below must
    // name that same interface.
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &made), S_OK);
    factory->Release();
    auto* control = static_cast<IDispatch*>(made);
    // The factory has been released, so the control alone is what keeps the library in use.
    EXPECT_EQ(canUnloadNow(), S_FALSE);

    DISPID id = 0;
    ASSERT_EQ(control->GetIDOfName("MediaType", &id), S_OK);
    const Variant type = Variant::FromLong(23);
    // The name is turned into an ID once, and the same ID then serves for both writing and
    // reading. Arguments travel as a span, here over a single value.
    ASSERT_EQ(control->Invoke(id, PropertyPut, std::span(&type, 1), nullptr), S_OK);
    Variant back;
    ASSERT_EQ(control->Invoke(id, PropertyGet, {}, &back), S_OK);
    EXPECT_EQ(back, type);
    control->Release();
    // With the last object released, the library may be unloaded again.
    EXPECT_EQ(canUnloadNow(), S_OK);
}

// The page has no IDispatch, unlike the control, but can be asked for its class through IPersist.
// The answer must be the ID it was created from.
TEST_F(VidornaLibrary, ThePropertyPageNamesItsClass) {
    void* raw = nullptr;
    ASSERT_EQ(getClassObject(&kPageClass, &IID_IClassFactory, &raw), S_OK);
    auto* factory = static_cast<IClassFactory*>(raw);
    void* made = nullptr;
    // The refusal must not leave an object behind, or the last check of this test would still find
    // the library in use.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &made), E_NOINTERFACE);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPersist, &made), S_OK);
    factory->Release();
    auto* page = static_cast<IPersist*>(made);
    Guid named{};
    ASSERT_EQ(page->GetClassID(&named), S_OK);
    EXPECT_EQ(named, kPageClass);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    page->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);
}

}  // namespace
