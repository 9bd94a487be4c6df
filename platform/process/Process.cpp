// Program start with posix_spawn and the reaper thread of our own children.
#include "platform/process/Process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

namespace {

// Children without a process descriptor (a kernel without pidfd_open) are
// looked at this often.
constexpr int kSweepMilliseconds = 500;

// How long EndSpawnedProcess waits for the end of a killed program.
constexpr std::chrono::seconds kKillWait{10};

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

// One thread waits for all the children we started: each child's process
// descriptor becomes readable when it ends, and waitpid on that very pid
// reaps it. Nothing else of the process (its other children, its SIGCHLD
// disposition) is touched.
class Reaper {
public:
    ~Reaper() {
        std::unique_lock<std::mutex> guard(lock);
        if (!worker.joinable()) return;
        stopping = true;
        Wake();
        reaped.notify_all();
        guard.unlock();
        worker.join();
        for (auto& [pid, child] : children) {
            if (child.pidFd >= 0) close(child.pidFd);
        }
        if (wakeFd >= 0) close(wakeFd);
    }

    int Spawn(const std::string& program, const std::vector<std::string>& arguments, ProcessExitFn onExit) {
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 2);
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);

        posix_spawnattr_t attributes;
        posix_spawn_file_actions_t actions;
        if (posix_spawnattr_init(&attributes) != 0) return -1;
        if (posix_spawn_file_actions_init(&actions) != 0) {
            posix_spawnattr_destroy(&attributes);
            return -1;
        }
        // The host may block or ignore signals (a sigwait loop, SIGPIPE): the
        // child starts with the defaults a program expects.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // No handle of ours is inherited, whether or not it was opened close-on-exec.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);

        std::lock_guard<std::mutex> guard(lock);
        if (!StartWorker()) {
            posix_spawn_file_actions_destroy(&actions);
            posix_spawnattr_destroy(&attributes);
            errno = EAGAIN;
            return -1;
        }
        pid_t pid = -1;
        const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) {
            errno = error;
            return -1;
        }
        children[pid] = Child{OpenPidFd(pid), std::move(onExit)};
        Wake();
        return pid;
    }

    bool IsRunning(int pid) {
        std::lock_guard<std::mutex> guard(lock);
        return children.count(pid) != 0;
    }

    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return children.size();
    }

    bool End(int pid, std::chrono::milliseconds grace) {
        std::unique_lock<std::mutex> guard(lock);
        auto gone = [&] { return children.count(pid) == 0 || stopping; };
        if (pid <= 0 || gone()) return false;
        // Signalled under the lock: the reaper reaps under it too, so the pid
        // is still this child's.
        ::kill(pid, SIGTERM);
        if (reaped.wait_for(guard, grace, gone)) return children.count(pid) == 0;
        ::kill(pid, SIGKILL);
        // A killed process ends at once unless it sits in the kernel (a
        // device that hangs); it is not waited for forever.
        reaped.wait_for(guard, kKillWait, gone);
        return children.count(pid) == 0;
    }

private:
    struct Child {
        int pidFd;
        ProcessExitFn onExit;
    };

    bool StartWorker() {
        if (worker.joinable()) return true;
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd < 0) return false;
        try {
            worker = std::thread([this] { Main(); });
        } catch (const std::system_error&) {
            close(wakeFd);
            wakeFd = -1;
            return false;
        }
        return true;
    }

    void Wake() {
        const uint64_t one = 1;
        ssize_t ignored = write(wakeFd, &one, sizeof one);
        (void)ignored;
    }

    void Main() {
        std::vector<pollfd> watched;
        std::vector<std::pair<int, int>> ended;  // pid, status
        std::vector<ProcessExitFn> endedFns;
        for (;;) {
            bool sweep = false;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stopping) return;
                watched.clear();
                watched.push_back({wakeFd, POLLIN, 0});
                for (const auto& [pid, child] : children) {
                    if (child.pidFd >= 0) {
                        watched.push_back({child.pidFd, POLLIN, 0});
                    } else {
                        sweep = true;
                    }
                }
            }
            if (poll(watched.data(), watched.size(), sweep ? kSweepMilliseconds : -1) < 0 && errno != EINTR) {
                // Nothing sensible is left to wait on; look again shortly.
                std::this_thread::sleep_for(std::chrono::milliseconds(kSweepMilliseconds));
            }
            if (watched[0].revents != 0) {
                uint64_t count = 0;
                ssize_t ignored = read(wakeFd, &count, sizeof count);
                (void)ignored;
            }
            ended.clear();
            endedFns.clear();
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stopping) return;
                for (auto it = children.begin(); it != children.end();) {
                    int status = 0;
                    const pid_t got = waitpid(it->first, &status, WNOHANG);
                    if (got == 0 || (got < 0 && errno == EINTR)) {
                        ++it;
                        continue;
                    }
                    // Reaped now, or already gone (reaped by someone else: ECHILD).
                    ended.emplace_back(it->first, got == it->first ? status : -1);
                    endedFns.push_back(std::move(it->second.onExit));
                    if (it->second.pidFd >= 0) close(it->second.pidFd);
                    it = children.erase(it);
                }
            }
            if (!ended.empty()) reaped.notify_all();
            for (size_t i = 0; i < ended.size(); ++i) {
                if (endedFns[i]) endedFns[i](ended[i].first, ended[i].second);
            }
        }
    }

    std::mutex lock;  // guards everything below
    std::condition_variable reaped;  // children ended and were taken out
    std::map<int, Child> children;
    std::thread worker;
    int wakeFd = -1;
    bool stopping = false;
};

Reaper& TheReaper() {
    static Reaper reaper;
    return reaper;
}

}  // namespace

int SpawnProcess(const std::string& program, const std::vector<std::string>& arguments, ProcessExitFn onExit) {
    if (program.empty()) {
        errno = ENOENT;
        return -1;
    }
    return TheReaper().Spawn(program, arguments, std::move(onExit));
}

ProcessEnd DescribeProcessEnd(int waitStatus) {
    ProcessEnd end;
    if (waitStatus < 0) return end;
    if (WIFEXITED(waitStatus)) {
        end.kind = ProcessEnd::Kind::kExited;
        end.number = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        end.kind = ProcessEnd::Kind::kSignalled;
        end.number = WTERMSIG(waitStatus);
        end.endAsked = end.number == SIGTERM || end.number == SIGINT || end.number == SIGHUP;
    }
    return end;
}

bool IsSpawnedProcessRunning(int pid) { return TheReaper().IsRunning(pid); }

size_t SpawnedProcessCount() { return TheReaper().Count(); }

bool EndSpawnedProcess(int pid, std::chrono::milliseconds grace) { return TheReaper().End(pid, grace); }

}  // namespace platform
