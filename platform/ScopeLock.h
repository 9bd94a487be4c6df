// The re-entrant lock of every shared structure and the scoped lock that takes
// it, recording where its owner took it for inspection in a debugger.
#pragma once

#include <mutex>
#include <source_location>

namespace platform {

using CriticalSection = std::recursive_mutex;

class CScopeLockEx {
public:
    explicit CScopeLockEx(CriticalSection& lock, std::source_location where = std::source_location::current())
        : file(where.file_name()), line(static_cast<int>(where.line())), lock(lock) {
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
