// The control classes a display page may make: found in the control libraries
// installed beside the display program (no registration needed), or through
// the class's registration entry in the registry file, and made through the
// library's class object, as a browser made a page's controls.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/Host.h"
#include "platform/registry/Registry.h"
#include "platform/com/Com.h"

namespace display {

class ControlClasses {
public:
    // `programFolder`: where the libraries beside the program are looked for.
    ControlClasses(std::string programFolder, const platform::Registry& registry);
    ~ControlClasses();
    ControlClasses(const ControlClasses&) = delete;
    ControlClasses& operator=(const ControlClasses&) = delete;

    // Loads the libraries beside the program on a thread of its own, while
    // the page loads: its first control then does not wait for them (and
    // for what they load) on the thread that makes it. Once.
    void LoadAhead();

    // A new object of `clsid` with one reference, asked for its dispatch
    // interface; null, with `why` telling the reason, when no library has it.
    platform::com::IDispatch* Create(const platform::com::Guid& clsid, std::string& why);

    // The library file that serves `clsid`, empty when none does (tests).
    std::string LibraryOf(const platform::com::Guid& clsid);

private:
    using GetClassObject = platform::com::HRESULT (*)(const platform::com::Guid*, const platform::com::Guid*, void**);
    struct Library {
        std::string path;
        platform::SharedLibrary library;
        GetClassObject getClassObject = nullptr;
    };
    // The class object of `clsid` and the library that gave it.
    platform::com::IUnknown* ClassObject(const platform::com::Guid& clsid, std::string& why, std::string* path);
    Library* Open(const std::string& path, std::string& why);

    const std::string programFolder;
    const platform::Registry& registry;
    std::vector<std::unique_ptr<Library>> libraries;  // loaded once, kept for the program's life
    // LoadAhead's thread and what it loaded (its own until it is joined);
    // the loader keeps one copy of a library however often it is loaded.
    std::vector<platform::SharedLibrary> loadedAhead;
    std::thread ahead;
};

}  // namespace display
