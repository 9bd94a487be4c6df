#include "platform/iocp/SendRing.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

#if defined(DORIVAN_HAVE_URING)
#include <liburing.h>
#endif

namespace platform::iocp::detail {

#if defined(DORIVAN_HAVE_URING)

namespace {

constexpr unsigned kEntries = 16;

// Rings are lent to one thread at a time and kept for the next, rather
// than made per thread: the I/O helpers come and go, and a ring costs a
// descriptor and mapped memory to make.
class RingPool {
public:
    io_uring* Take() {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (!idle.empty()) {
                io_uring* ring = idle.back();
                idle.pop_back();
                return ring;
            }
            if (unavailable) return nullptr;
        }
        auto* ring = new (std::nothrow) io_uring{};
        if (!ring) return nullptr;
        // The newer flags first; a system that does not know them gets the
        // plain ring, and one without io_uring (or that keeps it from the
        // process) none.
        for (unsigned flags : {IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN, 0u})
            if (io_uring_queue_init(kEntries, ring, flags) == 0) return ring;
        delete ring;
        std::lock_guard<std::mutex> guard(lock);
        unavailable = true;
        return nullptr;
    }

    void Give(io_uring* ring) {
        std::lock_guard<std::mutex> guard(lock);
        idle.push_back(ring);
    }

    // A ring that failed in a way it cannot recover from goes, with whatever
    // it still held unsubmitted.
    static void Drop(io_uring* ring) {
        io_uring_queue_exit(ring);
        delete ring;
    }

private:
    std::mutex lock;  // guards idle and unavailable
    std::vector<io_uring*> idle;
    bool unavailable = false;
};

// Never destroyed: a thread may still send while the process exits.
RingPool& Pool() {
    static auto* pool = new RingPool;
    return *pool;
}

// Hands up to kEntries sends to `ring` and reads their results; false when
// the ring failed and must go.
bool SendOnRing(io_uring& ring, std::span<RingSend> sends) {
    for (size_t i = 0; i < sends.size(); ++i) {
        io_uring_sqe* entry = io_uring_get_sqe(&ring);
        io_uring_prep_sendmsg(entry, sends[i].fd, sends[i].message, MSG_NOSIGNAL | MSG_DONTWAIT);
        entry->user_data = i;
    }
    // The sockets do not block, so the sends end within the submitting
    // call: waiting for all of them costs no extra wait.
    size_t submitted = 0;
    while (submitted < sends.size()) {
        const int n = submitted == 0 ? io_uring_submit_and_wait(&ring, static_cast<unsigned>(sends.size()))
                                     : io_uring_submit(&ring);
        if (n > 0) {
            submitted += static_cast<size_t>(n);
        } else if (n != -EINTR && n != -EAGAIN) {
            break;
        }
    }
    for (size_t seen = 0; seen < submitted;) {
        io_uring_cqe* done = nullptr;
        const int waited = io_uring_wait_cqe(&ring, &done);
        if (waited == -EINTR) continue;
        // Sends still on their way would write into messages the caller is
        // about to reuse: the ring goes, and its sends with it.
        if (waited < 0) return false;
        if (done->user_data < sends.size()) sends[done->user_data].result = done->res;
        io_uring_cqe_seen(&ring, done);
        ++seen;
    }
    return submitted == sends.size();
}

}  // namespace

void SendTogether(std::span<RingSend> sends) {
    if (sends.empty()) return;
    io_uring* ring = Pool().Take();
    if (!ring) return;
    for (size_t from = 0; from < sends.size(); from += kEntries) {
        if (!SendOnRing(*ring, sends.subspan(from, std::min<size_t>(kEntries, sends.size() - from)))) {
            RingPool::Drop(ring);
            return;
        }
    }
    Pool().Give(ring);
}

#else

void SendTogether(std::span<RingSend>) {}

#endif

}  // namespace platform::iocp::detail
