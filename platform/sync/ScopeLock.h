// The re-entrant lock of every shared structure and the scoped lock that takes
// it, recording where its owner took it for inspection in a debugger.
#pragma once

#include <mutex>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace platform {

using CriticalSection = std::recursive_mutex;

// Where a lock was taken: the caller's file and line by default. The clang of
// the fuzz builds has no std::source_location with this standard library, so
// the compiler's builtins stand in there.
struct LockPlace {
#if defined(__cpp_lib_source_location)
    static constexpr LockPlace Here(std::source_location where = std::source_location::current()) {
        return {where.file_name(), static_cast<int>(where.line())};
    }
#else
    static constexpr LockPlace Here(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
        return {file, line};
    }
#endif
    const char* file;
    int line;
};

class CScopeLockEx {
public:
    explicit CScopeLockEx(CriticalSection& lock, LockPlace where = LockPlace::Here())
        : file(where.file), line(where.line), lock(lock) {
        lock.lock();
    }
    virtual ~CScopeLockEx() { lock.unlock(); }
    CScopeLockEx(const CScopeLockEx&) = delete;
    CScopeLockEx& operator=(const CScopeLockEx&) = delete;

    const char* file;
    int line;

private:
    CriticalSection& lock;
};

}  // namespace platform
