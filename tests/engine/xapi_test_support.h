// Loads libvidorna.so from the build tree the way an outside host does
// (dlopen, functions looked up by name), for the export tests.
#pragma once

#include <dlfcn.h>

#include <string>

namespace xapitest {

class Library {
public:
    Library() {
        const std::string path = std::string(DORIVAN_BINARY_DIR) + "/lib/libvidorna.so";
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    ~Library() {
        if (handle_) dlclose(handle_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool Loaded() const { return handle_ != nullptr; }
    // The loader's complaint when Loaded() is false.
    static std::string Error() {
        const char* text = dlerror();
        return text ? text : "";
    }
    template <class F>
    F Get(const char* name) const {
        return reinterpret_cast<F>(dlsym(handle_, name));
    }

private:
    void* handle_ = nullptr;
};

}  // namespace xapitest
