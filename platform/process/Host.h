// What a program needs of the system around it: shared libraries loaded by
// path, the stop signals
// (SIGINT, SIGTERM) waited for on one thread, a peer's closed socket that
// must not kill the process, a fatal signal that says so before the process
// ends, and the limit on open descriptors.
// Each call returns its error: 0 or the system's error number, or the
// loader's own text for libraries.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The file of the shared library (or program) that holds `address`; empty
// when the loader does not know it. A library records its own path with it.
std::string FileHolding(const void* address);

// A shared library, loaded with every symbol bound at once and kept apart
// from other libraries' symbols. It is never unmapped, not even when the
// object goes: threads and exit handlers it started may outlive the object.
class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Loads `file`: a path, or a bare name looked for where the system's
    // loader looks; an empty name is the running program itself. False, with
    // Error() telling why, when it cannot be loaded; a library loaded before
    // is let go first.
    bool Load(const std::string& file);
    bool IsLoaded() const { return handle != nullptr; }

    // The address of an exported symbol; null, with Error() telling why, when
    // the library lacks it or none is loaded.
    void* Symbol(const char* name);
    template <class Function>
    Function Find(const char* name) {
        return reinterpret_cast<Function>(Symbol(name));
    }

    // The last failure's text, empty when the last call succeeded.
    const std::string& Error() const { return error; }

private:
    void Release();

    void* handle = nullptr;
    std::string error;
};

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts
// afterwards, so that they wait for WaitForStopSignal instead of ending the
// process. Call it before any thread is started. 0 or the error number.
int BlockStopSignals();

// Waits until SIGINT or SIGTERM arrives (blocked with BlockStopSignals) and
// stores its number in *which when given. 0 or the error number.
int WaitForStopSignal(int* which = nullptr);

// A send to a peer that has gone fails with EPIPE instead of ending the
// process. 0 or the error number.
int IgnoreBrokenPipe();

// A fault that ends the process (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL)
// first writes one line to standard error, "<program>: ended by SIGSEGV",
// then takes the action that was in force before (the default: the process
// dies by that signal, its status and core as without this; or a
// sanitizer's report). The calling thread gets a stack of its own for the
// line, so that an overflow of its stack is told too. Call it once, early.
// 0 or the error number.
int ReportFatalSignals(const char* program);

// Raises the soft limit on open descriptors to the hard one (the system's
// ceiling when the hard limit is unlimited) and stores the soft limit now in
// force in *reached. 0, or the error number with the limit unchanged (and
// *reached the limit in force when it could be read, else 0).
int RaiseDescriptorLimit(uint64_t* reached = nullptr);

// The soft limit on open descriptors in force; 0 when it cannot be read or
// is unlimited.
uint64_t DescriptorLimit();

// The descriptors this process has open now; 0 when they cannot be counted.
uint64_t OpenDescriptorCount();

// Hands memory that the allocator holds free back to the system, so that the
// process shrinks again after a burst of connections has gone.
void ReturnFreeMemory();

}  // namespace platform
