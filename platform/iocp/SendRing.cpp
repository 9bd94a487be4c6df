#include "platform/iocp/SendRing.h"

#include <cerrno>

#if defined(DORIVAN_HAVE_URING)
#include <liburing.h>
#endif

namespace platform::iocp::detail {

#if defined(DORIVAN_HAVE_URING)

namespace {

constexpr unsigned kEntries = 16;

// The calling thread's ring, made on first use and closed with the thread.
// Only this thread submits to it and waits on it, which lets the system skip
// the locking and the wake-ups a shared ring needs.
struct Ring {
    io_uring ring{};
    int state = 0;  // 0: not tried yet; 1: ready; -1: none here

    ~Ring() {
        if (state == 1) io_uring_queue_exit(&ring);
    }

    bool Ready() {
        if (state == 0) {
            // The newer flags first; a system that does not know them gets
            // the plain ring.
            const unsigned tries[] = {IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN |
                                          IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
                                      0};
            state = -1;
            for (unsigned flags : tries) {
                if (io_uring_queue_init(kEntries, &ring, flags) == 0) {
                    state = 1;
                    break;
                }
            }
        }
        return state == 1;
    }

    // A ring that failed in a way it cannot recover from is given up, with
    // whatever it still held unsubmitted.
    void Drop() {
        io_uring_queue_exit(&ring);
        state = -1;
    }
};

thread_local Ring ring;

}  // namespace

void SendTogether(std::span<RingSend> sends) {
    size_t from = 0;
    while (from < sends.size() && ring.Ready()) {
        const size_t count = std::min<size_t>(kEntries, sends.size() - from);
        for (size_t i = 0; i < count; ++i) {
            io_uring_sqe* entry = io_uring_get_sqe(&ring.ring);
            io_uring_prep_sendmsg(entry, sends[from + i].fd, sends[from + i].message, MSG_NOSIGNAL | MSG_DONTWAIT);
            entry->user_data = from + i;
        }
        // The sockets do not block, so the sends end within the submitting
        // call: waiting for all of them costs no extra wait.
        size_t submitted = 0;
        while (submitted < count) {
            const int n = submitted == 0 ? io_uring_submit_and_wait(&ring.ring, static_cast<unsigned>(count))
                                         : io_uring_submit(&ring.ring);
            if (n > 0) {
                submitted += static_cast<size_t>(n);
            } else if (n != -EINTR && n != -EAGAIN) {
                break;
            }
        }
        for (size_t seen = 0; seen < submitted;) {
            io_uring_cqe* done = nullptr;
            const int waited = io_uring_wait_cqe(&ring.ring, &done);
            if (waited == -EINTR) continue;
            if (waited < 0) {
                // Sends still on their way would write into messages the
                // caller is about to reuse: the ring goes, and its sends with it.
                ring.Drop();
                return;
            }
            if (done->user_data < sends.size()) sends[done->user_data].result = done->res;
            io_uring_cqe_seen(&ring.ring, done);
            ++seen;
        }
        if (submitted < count) {
            ring.Drop();
            return;
        }
        from += count;
    }
}

#else

void SendTogether(std::span<RingSend>) {}

#endif

}  // namespace platform::iocp::detail
