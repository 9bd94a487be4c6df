// The program's surroundings on Linux: dlopen, sigwait, fatal signals and
// RLIMIT_NOFILE.
#include "platform/process/Host.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {

std::string FileHolding(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return info.dli_fname;
}

SharedLibrary::~SharedLibrary() { Release(); }

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle(other.handle), error(std::move(other.error)) {
    other.handle = nullptr;
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        Release();
        handle = other.handle;
        error = std::move(other.error);
        other.handle = nullptr;
    }
    return *this;
}

bool SharedLibrary::Load(const std::string& file) {
    Release();
    error.clear();
    // RTLD_NODELETE: letting go of the handle never unmaps code that a
    // thread or an exit handler of the library may still run.
    handle = dlopen(file.empty() ? nullptr : file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        const char* why = dlerror();
        error = why != nullptr ? why : "cannot load " + file;
        return false;
    }
    return true;
}

void* SharedLibrary::Symbol(const char* name) {
    error.clear();
    if (handle == nullptr) {
        error = "no library loaded";
        return nullptr;
    }
    dlerror();  // a symbol may be null: only dlerror() tells a failure
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        const char* why = dlerror();
        error = why != nullptr ? why : std::string("symbol ") + name + " is null";
    }
    return address;
}

void SharedLibrary::Release() {
    if (handle != nullptr) dlclose(handle);
    handle = nullptr;
}

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

int BlockStopSignals() {
    const sigset_t set = StopSignals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal(int* which) {
    const sigset_t set = StopSignals();
    int number = 0;
    int result;
    // sigwait does not fail with EINTR on Linux, but the rules allow it.
    while ((result = sigwait(&set, &number)) == EINTR) {
    }
    if (result == 0 && which != nullptr) *which = number;
    return result;
}

int IgnoreBrokenPipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGPIPE, &ignore, nullptr) == 0 ? 0 : errno;
}

namespace {

struct FatalSignal {
    int number;
    const char* name;
};
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"},
};
constexpr size_t kFatalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
// Made before any signal comes: the handler only writes what is here.
char fatalLines[kFatalCount][128];
size_t fatalLengths[kFatalCount];
struct sigaction fatalBefore[kFatalCount];

void OnFatalSignal(int number, siginfo_t* info, void*) {
    size_t i = 0;
    while (i < kFatalCount && kFatalSignals[i].number != number) ++i;
    if (i == kFatalCount) return;
    const int savedErrno = errno;
    // write() is safe in a signal handler; its outcome changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, fatalLines[i], fatalLengths[i]);
    // The earlier action takes over: a fault of the code (SIGSEGV at an
    // address) comes again when the handler returns, and a signal sent from
    // outside is raised again, blocked until then.
    sigaction(number, &fatalBefore[i], nullptr);
    if (info == nullptr || info->si_code <= 0) raise(number);
    errno = savedErrno;
}

}  // namespace

int ReportFatalSignals(const char* program) {
    // Once: a second call would take this handler for the earlier action.
    static bool installed = false;
    if (installed) return 0;
    for (size_t i = 0; i < kFatalCount; ++i) {
        const int length = std::snprintf(fatalLines[i], sizeof fatalLines[i], "%.80s: ended by %s\n",
                                         program != nullptr ? program : "program", kFatalSignals[i].name);
        fatalLengths[i] = length > 0 ? std::min(static_cast<size_t>(length), sizeof fatalLines[i] - 1) : 0;
    }
    // A stack of its own for the handler on this thread, unless it has one
    // (a sanitizer's): a stack overflow leaves none on the thread's own.
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0) return errno;
    if ((current.ss_flags & SS_DISABLE) != 0) {
        static char* alternate = nullptr;
        const size_t size = std::max<size_t>(SIGSTKSZ, 64 * 1024);
        if (alternate == nullptr) alternate = static_cast<char*>(std::malloc(size));
        if (alternate == nullptr) return ENOMEM;
        stack_t stack{};
        stack.ss_sp = alternate;
        stack.ss_size = size;
        if (sigaltstack(&stack, nullptr) != 0) return errno;
    }
    for (size_t i = 0; i < kFatalCount; ++i) {
        struct sigaction report {};
        report.sa_sigaction = OnFatalSignal;
        sigemptyset(&report.sa_mask);
        report.sa_flags = SA_SIGINFO | SA_ONSTACK;
        if (sigaction(kFatalSignals[i].number, &report, &fatalBefore[i]) != 0) return errno;
    }
    installed = true;
    return 0;
}

int RaiseDescriptorLimit(uint64_t* reached) {
    if (reached != nullptr) *reached = 0;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
    rlim_t target = limit.rlim_max;
    if (target == RLIM_INFINITY) {
        // The kernel refuses an unlimited descriptor count; its own ceiling
        // is the most a process can have.
        unsigned long ceiling = 0;
        std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
        target = ceiling != 0 ? static_cast<rlim_t>(ceiling) : limit.rlim_cur;
    }
    int result = 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        rlimit raised = limit;
        raised.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            result = errno;
        }
    }
    if (reached != nullptr) *reached = static_cast<uint64_t>(limit.rlim_cur);
    return result;
}

uint64_t DescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t OpenDescriptorCount() {
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return 0;
    uint64_t count = 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(folder);
    return count > 0 ? count - 1 : 0;  // not the one reading the folder
}

void ReturnFreeMemory() { ::malloc_trim(0); }

}  // namespace platform
