// Finding and loading the library of a control class for the display page.
#include "display/ControlClasses.h"

#include "platform/system/System.h"
#include "platform/com/ClassFactory.h"

namespace display {

namespace {

using namespace platform::com;

// The control libraries a deployment installs beside the display program.
constexpr const char* kBesideProgram[] = {"libvidorna.so", "libkorvane.so"};

// Those of them that are there.
std::vector<std::string> FilesBeside(const std::string& programFolder) {
    // Looked up afresh on each call; the order of kBesideProgram is the order in which the
    // libraries are tried.
    std::vector<std::string> files;
    for (const char* name : kBesideProgram)
        if (std::string file = programFolder + "/" + name; platform::FileExists(file)) files.push_back(std::move(file));
    return files;
}

}  // namespace

ControlClasses::ControlClasses(std::string programFolder, const platform::Registry& registry)
    : programFolder(std::move(programFolder)), registry(registry) {}

ControlClasses::~ControlClasses() {
    // The thread fills loadedAhead, so it must end before the members go; destroying a joinable
    // std::thread would also terminate the program.
    if (ahead.joinable()) ahead.join();
}

void ControlClasses::LoadAhead() {
    // The thread stays joinable after it has finished, until the destructor joins it, so a second
    // call does nothing.
    if (ahead.joinable()) return;
    ahead = std::thread([this, files = FilesBeside(programFolder)] {
        for (const std::string& file : files) {
            // A failure is told when the page asks for a class of it.
            platform::SharedLibrary library;
            if (library.Load(file)) loadedAhead.push_back(std::move(library));
        }
    });
}

// Nothing locks `libraries`, so calls that lead here must not overlap; LoadAhead's thread keeps to
// loadedAhead.
ControlClasses::Library* ControlClasses::Open(const std::string& path, std::string& why) {
    // A file that loaded without the entry point is remembered as well and gives null at once; one
    // that failed to load is not recorded and is tried again.
    for (const auto& library : libraries)
        if (library->path == path) return library->getClassObject ? library.get() : nullptr;
    auto library = std::make_unique<Library>();
    library->path = path;
    if (!library->library.Load(path)) {
        why = library->library.Error();
        return nullptr;
    }
    library->getClassObject = library->library.Find<GetClassObject>("DllGetClassObject");
    if (!library->getClassObject) why = path + ": " + library->library.Error();
    libraries.push_back(std::move(library));
    // The entries are held by unique_ptr, so a pointer handed out stays good when the vector
    // grows.
    return libraries.back()->getClassObject ? libraries.back().get() : nullptr;
}

// Libraries beside the program go before the registered one. `why` keeps the first load failure,
// even when a later candidate succeeds, so only the returned pointer tells success. The caller
// owns the reference returned.
IUnknown* ControlClasses::ClassObject(const Guid& clsid, std::string& why, std::string* path) {
    std::vector<std::string> candidates = FilesBeside(programFolder);
    // A registered class may live anywhere the registry file says.
    if (auto registered = registry.ReadString("HKCR\\CLSID\\" + clsid.ToString() + "\\InprocServer32", "");
        registered && !registered->empty())
        candidates.push_back(*registered);
    for (const std::string& file : candidates) {
        std::string failure;
        Library* library = Open(file, failure);
        if (!library) {
            if (why.empty()) why = failure;
            continue;
        }
        void* object = nullptr;
        // A library that does not serve the class is passed over without a word in `why`.
        if (Succeeded(library->getClassObject(&clsid, &IID_IClassFactory, &object)) && object) {
            if (path) *path = file;
            return static_cast<IUnknown*>(object);
        }
    }
    if (why.empty()) why = "no control library has the class " + clsid.ToString();
    return nullptr;
}

IDispatch* ControlClasses::Create(const Guid& clsid, std::string& why) {
    IUnknown* object = ClassObject(clsid, why, nullptr);
    if (!object) return nullptr;
    // ClassObject asked for IID_IClassFactory, so the cast needs no further query.
    auto* factory = static_cast<IClassFactory*>(object);
    void* made = nullptr;
    const HRESULT result = factory->CreateInstance(nullptr, IID_IDispatch, &made);
    // Released before the result is looked at, so that both ways out drop the factory's reference.
    factory->Release();
    if (Failed(result) || !made) {
        why = "the control " + clsid.ToString() + " could not be made";
        return nullptr;
    }
    return static_cast<IDispatch*>(made);
}

std::string ControlClasses::LibraryOf(const Guid& clsid) {
    std::string why, path;
    // Only the path is wanted, so the class object's reference is given back at once.
    if (IUnknown* object = ClassObject(clsid, why, &path)) object->Release();
    return path;
}

}  // namespace display
