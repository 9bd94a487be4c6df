// The re-entrant lock of every shared structure and the scoped lock that takes
// it, recording its owner's source file and line for inspection in a debugger.
#pragma once

#include <mutex>

namespace platform {

using CriticalSection = std::recursive_mutex;

class CScopeLockEx {
public:
    explicit CScopeLockEx(CriticalSection& lock, const char* file = nullptr, int line = 0)
        : file(file), line(line), lock(lock) {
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
