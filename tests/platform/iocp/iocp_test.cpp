// The I/O-completion objects and listeners: one Disconnect per descriptor after
// its last operation, nothing after Close(), posted messages in order per
// object, listeners on port 0, whole large sends, sends in the order started,
// callbacks of one descriptor one at a time and never nested in the caller,
// a stuck callback that holds up no other descriptor, work run on the
// workers that own a set of descriptors or on one named worker, and gathered
// sends that the socket cuts short, and one worker per CPU the process may run
// on.
#include "platform/iocp/Iocp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "tests/support/Loopback.h"

namespace {

using namespace platform::iocp;
using namespace std::chrono_literals;

// Drives CompletionObject and Listener over real loopback connections and checks the callbacks,
// threads and bytes that result. The usual path is to create an object, set its callbacks, open
// it, register one end of a TcpPair under a key, start operations with an IoRecord each, and play
// the remote side on the other end. Callbacks write into a state struct of the test, shared with
// the test thread through a mutex, a condition variable or atomics. That struct is declared ahead
// of the object, so it is destroyed after it.
constexpr auto kPatience = 20s;  // only for a hang; never reached when things work

// A connected TCP pair on loopback: `ours` goes to the completion object,
// `peer` is driven by the test.
struct TcpPair {
    int ours = -1;
    int peer = -1;
};

// One thread can connect and then accept, because the kernel completes a connection to a listening
// socket before it is accepted. The test closes peer; ours passes to the completion object once
// Register() succeeds.
TcpPair MakePair() {
    testing_support::LoopbackListener listener(AF_INET, 4);
    EXPECT_TRUE(listener.ok);
    TcpPair pair;
    pair.peer = testing_support::ConnectLoopback(listener.port);
    EXPECT_GE(pair.peer, 0);
    pair.ours = listener.Accept();
    return pair;
}

// Lingering switched on with a time of zero makes close() drop the connection with a reset instead
// of the ordinary end of stream.
void ResetClose(int fd) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

// What the callbacks saw, with a way to wait for it.
struct Log {
    // What value holds depends on the kind: the byte count of a receive, the record's length for a
    // send, the posted value of a message, the first parameter of a command, and 0 for a
    // disconnect. serviceId is 0 when the callback got no record.
    struct Entry {
        char kind;  // 'r' recv, 's' send, 'm' msg, 'c' command, 'd' disconnect
        uint32_t objectId;
        uint32_t serviceId;
        uint64_t value;
    };

    // Guards entries, received and recvBuffers. Tests read the log directly, without this lock,
    // once Close() has returned.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Entry> entries;
    std::string received;
    std::atomic<bool> closeReturned{false};
    // Counts callbacks that arrive after the test has set closeReturned; it has to stay 0.
    std::atomic<int> afterClose{0};
    CompletionObject* object = nullptr;
    bool rearmRecv = true;
    std::map<uint32_t, std::vector<uint8_t>> recvBuffers;  // one per key: receives run in parallel

    // The returned pointer stays valid while a receive writes through it without the lock: map
    // nodes do not move when other keys are added, and from the second call on the resize to 4096
    // changes nothing.
    uint8_t* BufferFor(uint32_t key) {
        std::lock_guard<std::mutex> guard(lock);
        auto& buffer = recvBuffers[key];
        buffer.resize(4096);
        return buffer.data();
    }

    // The entry is added under the lock that WaitFor() checks its condition with, so an entry
    // cannot slip in between that check and the wait and go unnoticed.
    void Add(Entry entry) {
        if (closeReturned.load()) afterClose.fetch_add(1);
        std::lock_guard<std::mutex> guard(lock);
        entries.push_back(entry);
        changed.notify_all();
    }

    // Takes no lock itself. WaitFor() calls it with the lock held, and locking the same mutex
    // again would hang; the tests call it directly after Close().
    int Count(char kind, uint32_t objectId) {
        int n = 0;
        for (auto& e : entries) n += (e.kind == kind && e.objectId == objectId) ? 1 : 0;
        return n;
    }

    // Waits for at least the count, so extra entries do not make it hang; exact counts are checked
    // after Close(). Returns false when kPatience runs out.
    bool WaitFor(char kind, uint32_t objectId, int count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kPatience, [&] { return Count(kind, objectId) >= count; });
    }
};

// Saves the bytes, arms the next receive, and logs the entry last. A test that has waited for an
// 'r' therefore knows that its bytes are in received and that the next receive has been asked for.
void OnRecv(void* user, uint32_t objectId, uintptr_t, uint32_t bytes, IoRecord* record) {
    auto* log = static_cast<Log*>(user);
    if (record != nullptr && record->op == kOpRecv) {
        {
            std::lock_guard<std::mutex> guard(log->lock);
            // Has to happen before the receive is armed again, since the next one writes into the
            // same buffer and may overwrite these bytes.
            log->received.append(reinterpret_cast<char*>(record->buffer), bytes);
        }
        if (log->rearmRecv) {
            // The next receive gets a new record; the copy below carries over the key, the service
            // id and the buffer.
            IoRecord* next = log->object->CreateRecord();
            *next = *record;
            // A start that is refused, as on a key that is ending, leaves the record with the
            // caller, who has to release it.
            if (!log->object->StartRecv(objectId, next)) log->object->ReleaseRecord(next);
        }
    }
    log->Add({'r', objectId, record ? record->serviceId : 0, bytes});
}

int OnSend(void* user, uint32_t objectId, IoRecord* record) {
    static_cast<Log*>(user)->Add({'s', objectId, record ? record->serviceId : 0, record ? record->length : 0});
    return 1;
}

// This callback has no object id among its parameters, so the id comes from the record, or is 0
// when there is none.
void OnMsg(void* user, uintptr_t value, IoRecord* record) {
    static_cast<Log*>(user)->Add({'m', record ? record->objectId : 0, record ? record->serviceId : 0, value});
}

void OnCommand(void* user, uint32_t objectId, uintptr_t b, uintptr_t, uintptr_t, IoRecord* record) {
    static_cast<Log*>(user)->Add({'c', objectId, record ? record->serviceId : 0, b});
}

void OnDisconnect(void* user, uint32_t objectId, IoRecord* record) {
    static_cast<Log*>(user)->Add({'d', objectId, record ? record->serviceId : 0, 0});
}

// The callbacks are set before Open() so that no event can come in ahead of them. The log keeps a
// plain pointer to the object, which OnRecv uses to arm the next receive.
std::unique_ptr<CompletionObject> MakeObject(Log& log, int workers) {
    auto object = CompletionObject::Create();
    log.object = object.get();
    object->SetRecvCallback(&log, OnRecv);
    object->SetSendCallback(&log, OnSend);
    object->SetMsgCallback(&log, OnMsg);
    object->SetCommandCallback(&log, OnCommand);
    object->SetDisconnectCallback(&log, OnDisconnect);
    EXPECT_TRUE(object->Open(workers));
    return object;
}

// After a successful start the record belongs to the object; after a refusal it is released here.
// A key has one buffer in the log, so just one receive per key may be in flight.
bool StartRecv(CompletionObject& object, Log& log, uint32_t key, uint32_t serviceId) {
    IoRecord* record = object.CreateRecord();
    record->op = kOpRecv;
    record->objectId = key;
    record->serviceId = serviceId;
    record->buffer = log.BufferFor(key);
    record->length = 4096;
    if (object.StartRecv(key, record)) return true;
    object.ReleaseRecord(record);
    return false;
}

// Hands over a pointer to the data, not a copy, so the vector must stay alive and unchanged until
// the send has completed or Close() has returned. The const_cast is needed because the record's
// buffer field also serves receives, which write to it.
bool StartSend(CompletionObject& object, uint32_t key, uint32_t serviceId, const std::vector<uint8_t>& data) {
    IoRecord* record = object.CreateRecord();
    record->op = kOpSend;
    record->objectId = key;
    record->serviceId = serviceId;
    record->buffer = const_cast<uint8_t*>(data.data());
    record->length = static_cast<uint32_t>(data.size());
    if (object.StartSend(key, record)) return true;
    object.ReleaseRecord(record);
    return false;
}

TEST(Iocp, ReceivesThenOneDisconnectWhenPeerCloses) {
    Log log;
    auto object = MakeObject(log, 4);
    TcpPair pair = MakePair();
    ASSERT_TRUE(object->Register(pair.ours, 42, 7));
    ASSERT_TRUE(StartRecv(*object, log, 42, 7));
    ASSERT_EQ(write(pair.peer, "hello", 5), 5);
    ASSERT_TRUE(log.WaitFor('r', 42, 1));
    close(pair.peer);
    ASSERT_TRUE(log.WaitFor('d', 42, 1));
    // Closing first ends the callbacks, so the checks below can read the log without its lock, and
    // the last entry really is the last.
    object->Close();
    EXPECT_EQ(log.received, "hello");
    EXPECT_EQ(log.Count('d', 42), 1);
    EXPECT_EQ(log.entries.back().kind, 'd');
    EXPECT_EQ(log.entries.back().serviceId, 7u);
}

TEST(Iocp, ShutdownGivesOneDisconnectAfterTheLastOperation) {
    Log log;
    log.rearmRecv = false;
    auto object = MakeObject(log, 4);
    TcpPair pair = MakePair();
    ASSERT_TRUE(object->Register(pair.ours, 5, 3));
    // A send that cannot finish (the peer reads nothing) and a receive.
    int small = 4096;
    setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // 8 MiB against a send buffer asked to be 4096 bytes. The vector lives to the end of the test
    // because the send points into it.
    std::vector<uint8_t> big(8u << 20, 'x');
    ASSERT_TRUE(StartRecv(*object, log, 5, 3));
    ASSERT_TRUE(StartSend(*object, 5, 3, big));
    // Two calls in a row: the second finds the key already ending and must not add another
    // Disconnect. The call after the wait does the same on a key that is gone.
    object->Shutdown(5);
    object->Shutdown(5);
    ASSERT_TRUE(log.WaitFor('d', 5, 1));
    // Nothing new starts on a key that is ending or gone.
    EXPECT_FALSE(StartRecv(*object, log, 5, 3));
    object->Shutdown(5);
    object->Close();
    EXPECT_EQ(log.Count('d', 5), 1);
    EXPECT_EQ(log.entries.back().kind, 'd');
    EXPECT_EQ(log.entries.back().serviceId, 3u);
    close(pair.peer);
}

TEST(Iocp, ShutdownWithNothingOutstandingStillDisconnects) {
    Log log;
    auto object = MakeObject(log, 2);
    TcpPair pair = MakePair();
    ASSERT_TRUE(object->Register(pair.ours, 9, 1));
    // No operation is in flight whose completion could bring the Disconnect, so the shutdown has
    // to cause it by itself.
    object->Shutdown(9);
    ASSERT_TRUE(log.WaitFor('d', 9, 1));
    // The descriptor was closed by the object: the peer sees the end.
    char byte;
    EXPECT_EQ(read(pair.peer, &byte, 1), 0);
    object->Close();
    EXPECT_EQ(log.Count('d', 9), 1);
    close(pair.peer);
}

TEST(Iocp, PeerResetGivesOneDisconnect) {
    Log log;
    auto object = MakeObject(log, 4);
    std::vector<TcpPair> pairs;
    for (uint32_t key = 100; key < 110; ++key) {
        pairs.push_back(MakePair());
        ASSERT_TRUE(object->Register(pairs.back().ours, key, 2));
        ASSERT_TRUE(StartRecv(*object, log, key, 2));
    }
    // Ten connections are reset one right after the other while each has a receive waiting, so
    // their ends can reach several workers at once.
    for (auto& pair : pairs) ResetClose(pair.peer);
    for (uint32_t key = 100; key < 110; ++key) ASSERT_TRUE(log.WaitFor('d', key, 1));
    object->Close();
    for (uint32_t key = 100; key < 110; ++key) EXPECT_EQ(log.Count('d', key), 1) << key;
}

TEST(Iocp, RegisterRefusesDuplicatesAndNonSockets) {
    Log log;
    auto object = MakeObject(log, 1);
    TcpPair first = MakePair();
    TcpPair second = MakePair();
    ASSERT_TRUE(object->Register(first.ours, 1, 1));
    EXPECT_FALSE(object->Register(second.ours, 1, 1));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // A pipe end is an open descriptor but not a socket, while -1 is no descriptor at all; both
    // are refused under keys that are still free, so the key cannot be the reason.
    EXPECT_FALSE(object->Register(pipeFds[0], 2, 1));
    EXPECT_FALSE(object->Register(-1, 3, 1));
    object->Close();
    // A refused descriptor stays the caller's and open.
    EXPECT_EQ(write(second.ours, "x", 1), 1);
    // The refused socket is closed here. first.ours is left out because the object owned and
    // closed it; closing that number again could hit a descriptor opened since.
    close(second.ours);
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(first.peer);
    close(second.peer);
}

TEST(Iocp, LargeSendArrivesWhole) {
    Log log;
    auto object = MakeObject(log, 4);
    TcpPair pair = MakePair();
    ASSERT_TRUE(object->Register(pair.ours, 11, 4));
    std::vector<uint8_t> data(16u << 20);
    // Takes bits 24 to 31 of the product: i = 0 gives 0 and i = 1 gives 158. Neighbouring bytes
    // differ, so a lost or shifted block shows, which a constant fill would hide.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    std::vector<uint8_t> got;
    got.reserve(data.size());
    // Reads on its own thread while the send is under way, because a send this large may need the
    // peer to make room before it can finish.
    std::thread reader([&] {
        std::vector<uint8_t> block(65536);
        while (got.size() < data.size()) {
            ssize_t n = read(pair.peer, block.data(), block.size());
            if (n <= 0) break;
            got.insert(got.end(), block.begin(), block.begin() + n);
        }
    });
    ASSERT_TRUE(StartSend(*object, 11, 4, data));
    ASSERT_TRUE(log.WaitFor('s', 11, 1));
    // The send's completion means that the bytes were handed over, not that the peer has read
    // them, so the reader is joined before the comparison.
    reader.join();
    object->Close();
    EXPECT_EQ(log.Count('s', 11), 1);
    EXPECT_TRUE(got == data);
    close(pair.peer);
}

TEST(Iocp, SendsStartedTogetherLeaveInOrderEachWhole) {
    // Several sends started at once, with a socket buffer far smaller than
    // them: the bytes arrive in the order started and every send completes
    // once, in that order.
    struct Sends {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<uintptr_t> completed;
    } sends;
    auto object = CompletionObject::Create();
    object->SetSendCallback(&sends, [](void* user, uint32_t, IoRecord* record) {
        auto* s = static_cast<Sends*>(user);
        std::lock_guard<std::mutex> guard(s->lock);
        // The context holds the send's index as a pointer value and is not dereferenced, so the
        // list shows the order of completion.
        s->completed.push_back(reinterpret_cast<uintptr_t>(record->context));
        s->changed.notify_all();
        return 1;
    });
    ASSERT_TRUE(object->Open(4));
    TcpPair pair = MakePair();
    int small = 4096;
    setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_TRUE(object->Register(pair.ours, 3, 1));
    constexpr size_t kSends = 40;
    std::vector<std::vector<uint8_t>> parts(kSends);
    std::vector<uint8_t> expected;
    for (size_t i = 0; i < kSends; ++i) {
        // Part i is 1000 + i * 7919 bytes of one letter: part 0 is 1000 times A, part 1 is 8919
        // times B, part 39 is 309841 times N. Sizes and letters both change, so parts that swap or
        // mix show in the comparison.
        parts[i].assign(1000 + i * 7919, static_cast<uint8_t>('A' + i % 26));
        expected.insert(expected.end(), parts[i].begin(), parts[i].end());
    }
    std::vector<uint8_t> got;
    std::thread reader([&] {
        std::vector<uint8_t> block(4096);
        while (got.size() < expected.size()) {
            ssize_t n = read(pair.peer, block.data(), block.size());
            if (n <= 0) break;
            got.insert(got.end(), block.begin(), block.begin() + n);
            // The pause applies to the first 64 KiB, which lets the later sends pile up behind one
            // that is not finished.
            if (got.size() < 65536) std::this_thread::sleep_for(100us);  // a slow peer first
        }
    });
    for (size_t i = 0; i < kSends; ++i) {
        IoRecord* record = object->CreateRecord();
        record->op = kOpSend;
        record->objectId = 3;
        record->serviceId = 1;
        record->context = reinterpret_cast<void*>(i);
        record->buffer = parts[i].data();
        record->length = static_cast<uint32_t>(parts[i].size());
        ASSERT_TRUE(object->StartSend(3, record));
    }
    {
        std::unique_lock<std::mutex> guard(sends.lock);
        // The records point into parts, so the test waits for all forty completions before it goes
        // on.
        ASSERT_TRUE(sends.changed.wait_for(guard, kPatience, [&] { return sends.completed.size() >= kSends; }));
    }
    reader.join();
    object->Close();
    EXPECT_TRUE(got == expected);
    ASSERT_EQ(sends.completed.size(), kSends);
    // The completion order has to match as well as the bytes: entry i must be the send started as
    // number i.
    for (size_t i = 0; i < kSends; ++i) EXPECT_EQ(sends.completed[i], i);
    close(pair.peer);
}

// Echo peers: each receive sends the bytes back from inside its callback and
// re-arms; the callbacks of one descriptor must neither overlap nor nest.
struct Echo {
    static constexpr uint32_t kKeys = 16;
    CompletionObject* object = nullptr;
    std::thread::id caller;
    uint8_t buffers[kKeys][256] = {};
    // Callbacks now running per key; more than one at a time is an overlap.
    std::atomic<int> inside[kKeys] = {};
    std::atomic<int> overlaps{0};
    std::atomic<int> onCallerThread{0};
    std::atomic<int> sends{0};
    std::atomic<int> disconnects[kKeys] = {};
};

thread_local int echoDepth = 0;  // callbacks of this object running on this thread

// fetch_add returns the count from before, so anything but 0 means that another callback of this
// key is still running. A depth other than 0 means that this callback was called from inside
// another one on the same thread, whichever key that one has. Both are counted in overlaps.
void EchoEnter(Echo& echo, uint32_t key) {
    if (echo.inside[key].fetch_add(1) != 0 || echoDepth != 0) echo.overlaps++;
    if (std::this_thread::get_id() == echo.caller) echo.onCallerThread++;
    ++echoDepth;
}

// Undoes EchoEnter() on the same thread, as echoDepth is kept per thread. A callback that left
// without it would make the next one on that worker look nested.
void EchoLeave(Echo& echo, uint32_t key) {
    --echoDepth;
    echo.inside[key].fetch_sub(1);
}

TEST(Iocp, CallbacksOfOneDescriptorNeitherOverlapNorNest) {
    Echo echo;
    echo.caller = std::this_thread::get_id();
    auto object = CompletionObject::Create();
    echo.object = object.get();
    object->SetRecvCallback(&echo, [](void* user, uint32_t key, uintptr_t, uint32_t bytes, IoRecord* record) {
        auto& e = *static_cast<Echo*>(user);
        EchoEnter(e, key);
        // The answer goes out from inside the callback; its completion must
        // come after this callback has returned.
        IoRecord* send = e.object->CreateRecord();
        *send = *record;
        // The copy keeps the key, the service id and the buffer, so the echo goes out straight
        // from the receive buffer with just the kind and length changed.
        send->op = kOpSend;
        send->length = bytes;
        if (!e.object->StartSend(key, send)) e.object->ReleaseRecord(send);
        // Uses the same buffer as the echo just started. The peer writes its next request only
        // after it has read the whole echo, so a new request does not overwrite the one before it.
        IoRecord* next = e.object->CreateRecord();
        *next = *record;
        // Set back to the full 256 bytes rather than relying on what the completed record holds.
        next->length = sizeof e.buffers[key];
        if (!e.object->StartRecv(key, next)) e.object->ReleaseRecord(next);
        // Keeps the callback open a little longer, after both operations have started, so that an
        // overlapping completion has a chance to be caught.
        std::this_thread::yield();
        EchoLeave(e, key);
    });
    object->SetSendCallback(&echo, [](void* user, uint32_t key, IoRecord*) {
        auto& e = *static_cast<Echo*>(user);
        EchoEnter(e, key);
        e.sends++;
        EchoLeave(e, key);
        return 1;
    });
    object->SetDisconnectCallback(&echo, [](void* user, uint32_t key, IoRecord*) {
        auto& e = *static_cast<Echo*>(user);
        EchoEnter(e, key);
        e.disconnects[key]++;
        EchoLeave(e, key);
    });
    ASSERT_TRUE(object->Open(8));
    std::vector<TcpPair> pairs;
    for (uint32_t key = 0; key < Echo::kKeys; ++key) {
        pairs.push_back(MakePair());
        ASSERT_TRUE(object->Register(pairs.back().ours, key, 1));
        IoRecord* record = object->CreateRecord();
        record->op = kOpRecv;
        record->objectId = key;
        record->serviceId = 1;
        record->buffer = echo.buffers[key];
        record->length = sizeof echo.buffers[key];
        ASSERT_TRUE(object->StartRecv(key, record));
    }
    // A request and its echo, many times over on every connection at once.
    constexpr int kRounds = 300;
    std::vector<std::thread> peers;
    std::atomic<int> wrongEcho{0};
    for (auto& pair : pairs) {
        peers.emplace_back([&pair, &wrongEcho] {
            for (int round = 0; round < kRounds; ++round) {
                char out[8];
                // Seven digits and the terminating zero fill the eight bytes: round 12 is sent as
                // 0000012. The number changes each round, so a stale echo does not compare equal.
                std::snprintf(out, sizeof out, "%07d", round);
                if (write(pair.peer, out, 7) != 7) return;
                char in[8] = {};
                size_t got = 0;
                // TCP may deliver the seven bytes in pieces, so reading goes on until all are
                // there.
                while (got < 7) {
                    ssize_t n = read(pair.peer, in + got, 7 - got);
                    if (n <= 0) return;
                    got += static_cast<size_t>(n);
                }
                if (std::memcmp(in, out, 7) != 0) wrongEcho++;
            }
        });
    }
    for (auto& peer : peers) peer.join();
    for (uint32_t key = 0; key < Echo::kKeys; ++key) {
        // Even keys are ended by the object and odd ones by the peer, so both ways to a Disconnect
        // run side by side. The -1 keeps the last loop from closing a peer twice.
        if (key % 2 == 0) {
            object->Shutdown(key);  // from outside a callback
        } else {
            close(pairs[key].peer);
            pairs[key].peer = -1;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    auto allGone = [&] {
        for (auto& d : echo.disconnects)
            if (d.load() == 0) return false;
        return true;
    };
    while (!allGone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    object->Close();
    EXPECT_EQ(wrongEcho.load(), 0);
    EXPECT_EQ(echo.overlaps.load(), 0);
    EXPECT_EQ(echo.onCallerThread.load(), 0);
    // One echo per request: 16 keys times 300 rounds make 4800 completed sends.
    EXPECT_EQ(echo.sends.load(), static_cast<int>(Echo::kKeys) * kRounds);
    for (uint32_t key = 0; key < Echo::kKeys; ++key) EXPECT_EQ(echo.disconnects[key].load(), 1) << key;
    for (auto& pair : pairs)
        if (pair.peer >= 0) close(pair.peer);
}

TEST(Iocp, SendStartedOutsideACallbackCompletesOnAWorker) {
    // A send that leaves at once must still complete as a callback on a
    // worker, never inside the StartSend() call itself.
    struct Seen {
        std::atomic<int> sends{0};
        std::thread::id caller;
        std::atomic<int> onCaller{0};
    } seen;
    // Stored before any send is started, so the callback has a thread to compare with.
    seen.caller = std::this_thread::get_id();
    auto object = CompletionObject::Create();
    object->SetSendCallback(&seen, [](void* user, uint32_t, IoRecord*) {
        auto* s = static_cast<Seen*>(user);
        if (std::this_thread::get_id() == s->caller) s->onCaller++;
        s->sends++;
        return 1;
    });
    ASSERT_TRUE(object->Open(2));
    TcpPair pair = MakePair();
    ASSERT_TRUE(object->Register(pair.ours, 8, 1));
    std::vector<uint8_t> small(100, 'z');
    // A hundred bytes normally fit into the socket at once, which is the case where completing
    // inside the call would be tempting. All fifty sends share one vector, since sending only
    // reads it.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(StartSend(*object, 8, 1, small));
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (seen.sends.load() < 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    object->Close();
    EXPECT_EQ(seen.sends.load(), 50);
    EXPECT_EQ(seen.onCaller.load(), 0);
    // Fifty sends of 100 bytes make 5000. They can still be read after Close(), because bytes that
    // the kernel has accepted are delivered before the end of the stream.
    std::vector<uint8_t> got(5000);
    size_t total = 0;
    ssize_t n;
    while (total < 5000 && (n = read(pair.peer, got.data() + total, got.size() - total)) > 0) total += n;
    EXPECT_EQ(total, 5000u);
    close(pair.peer);
}

TEST(Iocp, ACallbackStuckForAWhileDoesNotHoldUpTheOthers) {
    // One receive callback waits until the test lets it go; meanwhile every
    // other descriptor, whichever worker it shares, still gets its echo.
    struct Stuck {
        CompletionObject* object = nullptr;
        uint8_t buffers[64][64] = {};
        std::mutex lock;
        std::condition_variable changed;
        bool release = false;
        bool blocked = false;
    } stuck;
    auto object = CompletionObject::Create();
    stuck.object = object.get();
    object->SetRecvCallback(&stuck, [](void* user, uint32_t key, uintptr_t, uint32_t bytes, IoRecord* record) {
        auto& s = *static_cast<Stuck*>(user);
        // Key 0 holds its worker here. wait_for() gives up the lock while it sleeps, which lets
        // the test set release, and the time limit keeps a failed test from hanging for good.
        if (key == 0) {
            std::unique_lock<std::mutex> guard(s.lock);
            s.blocked = true;
            s.changed.notify_all();
            s.changed.wait_for(guard, kPatience, [&] { return s.release; });
            return;
        }
        IoRecord* send = s.object->CreateRecord();
        *send = *record;
        send->op = kOpSend;
        send->length = bytes;
        if (!s.object->StartSend(key, send)) s.object->ReleaseRecord(send);
        IoRecord* next = s.object->CreateRecord();
        *next = *record;
        next->length = sizeof s.buffers[key];
        if (!s.object->StartRecv(key, next)) s.object->ReleaseRecord(next);
    });
    // 64 is an upper limit, as one worker is started per usable CPU. With fewer CPUs than keys,
    // some of the other 63 descriptors share the worker that is stuck, which is the case of
    // interest.
    ASSERT_TRUE(object->Open(64));
    std::vector<TcpPair> pairs;
    for (uint32_t key = 0; key < 64; ++key) {
        pairs.push_back(MakePair());
        ASSERT_TRUE(object->Register(pairs.back().ours, key, 1));
        IoRecord* record = object->CreateRecord();
        record->op = kOpRecv;
        record->objectId = key;
        record->serviceId = 1;
        record->buffer = stuck.buffers[key];
        record->length = sizeof stuck.buffers[key];
        ASSERT_TRUE(object->StartRecv(key, record));
    }
    ASSERT_EQ(write(pairs[0].peer, "x", 1), 1);
    {
        std::unique_lock<std::mutex> guard(stuck.lock);
        // The echoes are sent after the callback has reported itself blocked; otherwise they could
        // all pass before it got there.
        ASSERT_TRUE(stuck.changed.wait_for(guard, kPatience, [&] { return stuck.blocked; }));
    }
    int echoed = 0;
    for (uint32_t key = 1; key < 64; ++key) {
        // With a receive timeout a missing echo lowers the count instead of blocking the test
        // thread in read().
        timeval patience{static_cast<time_t>(kPatience.count()), 0};
        setsockopt(pairs[key].peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        ASSERT_EQ(write(pairs[key].peer, "ping", 4), 4);
        char back[4];
        size_t got = 0;
        ssize_t n;
        while (got < 4 && (n = read(pairs[key].peer, back + got, 4 - got)) > 0) got += static_cast<size_t>(n);
        if (got == 4 && std::memcmp(back, "ping", 4) == 0) ++echoed;
    }
    {
        std::lock_guard<std::mutex> guard(stuck.lock);
        // Let go ahead of Close(), so that closing does not have to sit out the callback's own
        // time limit.
        stuck.release = true;
    }
    stuck.changed.notify_all();
    object->Close();
    EXPECT_EQ(echoed, 63);
    for (auto& pair : pairs) close(pair.peer);
}

TEST(Iocp, PostedMessagesRunInOrderOneAtATimePerObject) {
    struct Order {
        std::mutex lock;
        std::map<uint32_t, std::vector<uint64_t>> seen;
        std::atomic<int> inside[64] = {};
        std::atomic<int> overlaps{0};
        std::atomic<int> wrongService{0};
        std::atomic<int> total{0};
    } order;
    auto object = CompletionObject::Create();
    // All five callbacks feed this one recorder, so messages of different kinds form a single
    // sequence per object. The posters use the object id plus 1000 as service id, which shows
    // whether a record arrives with the ids it was posted with.
    auto record = [](void* user, uint32_t objectId, uint64_t value, IoRecord* rec) {
        auto* o = static_cast<Order*>(user);
        if (rec == nullptr || rec->objectId != objectId || rec->serviceId != objectId + 1000) o->wrongService++;
        if (o->inside[objectId].fetch_add(1) != 0) o->overlaps++;
        // Gives another worker the chance to run a message of the same object while inside is
        // still raised.
        std::this_thread::yield();
        {
            std::lock_guard<std::mutex> guard(o->lock);
            o->seen[objectId].push_back(value);
        }
        o->inside[objectId].fetch_sub(1);
        o->total++;
    };
    static decltype(record)* hook = &record;
    object->SetRecvCallback(&order, [](void* u, uint32_t id, uintptr_t, uint32_t bytes, IoRecord* r) {
        (*hook)(u, id, bytes, r);
    });
    // Sends and disconnects carry no value of their own here, so they record 1 << 30 and 1 << 31,
    // both far above the indexes 0 to 1499 of the other messages.
    object->SetSendCallback(&order, [](void* u, uint32_t id, IoRecord* r) {
        (*hook)(u, id, 1u << 30, r);
        return 1;
    });
    object->SetMsgCallback(&order, [](void* u, uintptr_t value, IoRecord* r) { (*hook)(u, r ? r->objectId : 0, value, r); });
    object->SetCommandCallback(&order, [](void* u, uint32_t id, uintptr_t b, uintptr_t, uintptr_t, IoRecord* r) {
        (*hook)(u, id, b, r);
    });
    object->SetDisconnectCallback(&order, [](void* u, uint32_t id, IoRecord* r) { (*hook)(u, id, 1u << 31, r); });
    ASSERT_TRUE(object->Open(12));

    constexpr uint32_t kObjects = 40;
    constexpr uint64_t kEach = 1500;
    std::vector<std::thread> posters;
    for (uint32_t t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (uint64_t i = 0; i < kEach; ++i) {
                // Poster t serves the ids t, t + 4, t + 8 and so on, ten of them. An object
                // therefore gets its messages from a single thread, without which no order between
                // them would be defined.
                for (uint32_t id = t; id < kObjects; id += 4) {
                    // Mixes the kinds so that order is checked across them: i = 0 is a command, 1
                    // a message, 2 a command, 3 a receive, 4 a command, 5 a receive and 6 a
                    // message again, since 6 % 5 is 1.
                    uint32_t type = (i % 5 == 1) ? kMsgMsg : (i % 2 == 0 ? kMsgCommand : kMsgRecv);
                    ASSERT_TRUE(object->PostMessage(id, id + 1000, type, i));
                }
            }
            // Posted after the loop, so these two must be the last values an object records.
            for (uint32_t id = t; id < kObjects; id += 4) {
                ASSERT_TRUE(object->PostMessage(id, id + 1000, kMsgSend, 0));
                ASSERT_TRUE(object->PostMessage(id, id + 1000, kMsgDisconnect, 0));
            }
        });
    }
    for (auto& poster : posters) poster.join();
    // The types 0 and 6 are refused, and nothing is run for them; the total below would show it.
    EXPECT_FALSE(object->PostMessage(1, 1, 0, 0));
    EXPECT_FALSE(object->PostMessage(1, 1, 6, 0));
    // 40 objects with 1500 values and two closing messages each: 60080.
    const int expected = static_cast<int>(kObjects * (kEach + 2));
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (order.total.load() < expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    object->Close();
    ASSERT_EQ(order.total.load(), expected);
    EXPECT_EQ(order.overlaps.load(), 0);
    EXPECT_EQ(order.wrongService.load(), 0);
    for (uint32_t id = 0; id < kObjects; ++id) {
        auto& values = order.seen[id];
        ASSERT_EQ(values.size(), kEach + 2);
        for (uint64_t i = 0; i < kEach; ++i) ASSERT_EQ(values[i], i) << "object " << id;
        EXPECT_EQ(values[kEach], 1u << 30);
        EXPECT_EQ(values[kEach + 1], 1u << 31);
    }
}

TEST(Iocp, CloseWithOperationsInFlightEndsAllCallbacks) {
    Log log;
    log.rearmRecv = true;
    auto object = MakeObject(log, 8);
    std::vector<TcpPair> pairs;
    std::vector<uint8_t> big(4u << 20, 'y');
    for (uint32_t key = 1; key <= 30; ++key) {
        pairs.push_back(MakePair());
        ASSERT_TRUE(object->Register(pairs.back().ours, key, 1));
        ASSERT_TRUE(StartRecv(*object, log, key, 1));
        // Half of the keys also have a 4 MiB send under way, and the peers read nothing until the
        // object is closed, so Close() meets receives and sends alike.
        if (key % 2 == 0) {
            ASSERT_TRUE(StartSend(*object, key, 1, big));
        }
    }
    // Traffic and posted messages keep the workers busy while Close() runs.
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
        while (!stop.load()) {
            // MSG_DONTWAIT keeps a full socket from blocking this thread, and MSG_NOSIGNAL keeps a
            // connection that Close() has ended from raising SIGPIPE. The result does not matter
            // here.
            for (auto& pair : pairs) (void)!send(pair.peer, "abc", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
            // Posting needs no descriptor: the ids 500 to 519 are not registered.
            for (uint32_t id = 500; id < 520; ++id) object->PostMessage(id, 1, kMsgCommand, id);
        }
    });
    std::this_thread::sleep_for(20ms);
    object->Close();
    // Set once Close() has returned, so that a callback arriving later is counted; the sleep
    // further down leaves time for one to show up while the chatter goes on.
    log.closeReturned = true;
    object->Close();  // idempotent
    std::this_thread::sleep_for(20ms);
    stop = true;
    chatter.join();
    EXPECT_EQ(log.afterClose.load(), 0);
    EXPECT_FALSE(object->PostMessage(1, 1, kMsgMsg, 0));
    EXPECT_FALSE(StartRecv(*object, log, 1, 1));
    // Closing may come before a key's Disconnect has run, so none is accepted here, but two are
    // not.
    for (uint32_t key = 1; key <= 30; ++key) EXPECT_LE(log.Count('d', key), 1);
    // Every descriptor was closed: each peer reads the end, or a reset where
    // bytes it sent were still unread.
    for (auto& pair : pairs) {
        char block[65536];
        ssize_t n;
        while ((n = read(pair.peer, block, sizeof block)) > 0) {
        }
        // The loop above ends on 0 or on an error, and errno is read before close() can change it.
        EXPECT_TRUE(n == 0 || errno == ECONNRESET);
        close(pair.peer);
    }
}

// A send callback that notes the thread each key's send completed on.
template <class Seen>
int NoteSendThread(void* user, uint32_t key, IoRecord*) {
    auto* s = static_cast<Seen*>(user);
    {
        std::lock_guard<std::mutex> guard(s->lock);
        s->sendThread[key] = std::this_thread::get_id();
    }
    // Raised after the thread id is stored, so a test that has seen the count finds the id in the
    // map. Any Seen with lock, sendThread and sends fits this callback.
    s->sends++;
    return 1;
}

TEST(Iocp, RunOnOwnersRunsEachKeyOnceOnTheThreadOfItsDescriptor) {
    // One run per worker with the keys it serves; a send started in a run
    // completes on that same thread; unknown keys still get a run; the copies
    // of the callable are gone once every run is over.
    struct Seen {
        std::mutex lock;
        std::map<uint32_t, int> runsOfKey;
        std::map<uint32_t, std::thread::id> runThread;
        std::map<uint32_t, std::thread::id> sendThread;
        std::map<std::thread::id, int> runsOnThread;
        std::atomic<int> sends{0};
    } seen;
    const std::thread::id caller = std::this_thread::get_id();
    auto object = CompletionObject::Create();
    object->SetSendCallback(&seen, NoteSendThread<Seen>);
    ASSERT_TRUE(object->Open(4));
    constexpr uint32_t kKeys = 24;
    std::vector<TcpPair> pairs;
    std::vector<uint32_t> keys;
    for (uint32_t key = 1; key <= kKeys; ++key) {
        pairs.push_back(MakePair());
        ASSERT_TRUE(object->Register(pairs.back().ours, key, 1));
        keys.push_back(key);
    }
    keys.push_back(9001);  // no descriptor
    keys.push_back(9002);
    const std::vector<uint8_t> payload(64, 'e');
    // The callable holds a copy of this pointer, so the use count stays above 1 for as long as any
    // copy of the callable exists.
    auto token = std::make_shared<int>(0);
    std::atomic<int> keysRun{0};
    ASSERT_TRUE(object->RunOnOwners(keys, [&, token](std::span<const uint32_t> run) {
        // The lock is held across StartSend(), and the send callback takes the same one. That
        // works because a send does not complete inside the call that starts it; a nested
        // completion would hang here.
        std::lock_guard<std::mutex> guard(seen.lock);
        seen.runsOnThread[std::this_thread::get_id()]++;
        for (uint32_t key : run) {
            seen.runsOfKey[key]++;
            seen.runThread[key] = std::this_thread::get_id();
            if (key <= kKeys) {
                EXPECT_TRUE(StartSend(*object, key, 1, payload));
            }
            keysRun++;
        }
    }));
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Waits for the token as well as the sends, since a send may complete while another worker has
    // not finished its run.
    while ((seen.sends.load() < static_cast<int>(kKeys) || token.use_count() > 1) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(keysRun.load(), static_cast<int>(keys.size()));
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        for (uint32_t key : keys) {
            EXPECT_EQ(seen.runsOfKey[key], 1) << key;
        }
        for (uint32_t key = 1; key <= kKeys; ++key) {
            // Ties the run to the worker that serves the descriptor: the completion of the send
            // must come in on the thread that ran the key.
            EXPECT_EQ(seen.sendThread[key], seen.runThread[key]) << key;
        }
        EXPECT_LE(seen.runsOnThread.size(), 4u);
        for (auto& [thread, runs] : seen.runsOnThread) {
            EXPECT_NE(thread, caller);
            // The keys of one worker arrive together in a single call, and the two unknown keys
            // must not cause a second one on the same thread.
            EXPECT_EQ(runs, 1);
        }
    }
    object->Close();
    std::atomic<int> afterClose{0};
    // A closed object refuses the request and must not run the callable either.
    EXPECT_FALSE(object->RunOnOwners(keys, [&](std::span<const uint32_t>) { afterClose++; }));
    EXPECT_EQ(afterClose.load(), 0);
    for (auto& pair : pairs) close(pair.peer);
}

TEST(Iocp, GatheredSendCutShortResumesAtTheByteItStopped) {
    // Pieces of many sizes, empty ones among them, into a socket with little
    // room: each call that the socket cuts short counts exactly the bytes it
    // took, so that going on from there puts every byte on the wire once, in
    // order. Every byte's value follows from its place in the stream, so a
    // byte lost, doubled or moved shows.
    Log log;
    TcpPair pair = MakePair();
    int small = 4096;
    setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto object = MakeObject(log, 2);
    ASSERT_TRUE(object->Register(pair.ours, 1, 1));
    std::vector<std::string> parts;
    std::string expected;
    for (int i = 0; i < 90; ++i) {
        // Every tenth piece is empty and the rest have 1 to 9000 bytes: i = 1 gives 7919 + 1 =
        // 7920, and i = 2 gives 15838 % 9000 + 1 = 6839.
        const size_t size = i % 10 == 0 ? 0 : static_cast<size_t>(i) * 7919 % 9000 + 1;
        std::string part;
        // expected grows after this loop, so expected.size() + j is the byte's place in the whole
        // stream. Place 9, for example, holds 279 % 251 = 28.
        for (size_t j = 0; j < size; ++j) part.push_back(static_cast<char>((expected.size() + j) * 31 % 251));
        expected += part;
        parts.push_back(std::move(part));
    }
    std::string received;
    std::thread reader;
    size_t sent = 0;
    int cutShort = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (sent < expected.size() && std::chrono::steady_clock::now() < deadline) {
        // The pieces from byte `sent` on, the first one cut where it stopped.
        std::vector<SendPiece> rest;
        size_t at = 0;
        for (const std::string& part : parts) {
            const size_t end = at + part.size();
            // Keeps pieces that end beyond sent, and empty ones that lie at or after it. With
            // pieces of 0, 7920 and 6839 bytes and sent = 8000, the first two are left out and the
            // third starts at skip = 80 with 6759 bytes to go.
            if (end > sent || (part.empty() && at >= sent)) {
                const size_t skip = sent > at ? sent - at : 0;
                rest.push_back({part.data() + skip, part.size() - skip});
            }
            at = end;
        }
        // Returns the bytes taken, which may be fewer than offered; a negative result is a
        // failure.
        const long n = object->SendGatheredNow(1, rest);
        if (n < 0) {
            ADD_FAILURE() << "the gathered send failed after " << sent << " bytes";
            break;
        }
        // Proves that the case under test came up: without at least one short call the test would
        // pass without having resumed anything.
        if (static_cast<size_t>(n) < expected.size() - sent) ++cutShort;
        sent += static_cast<size_t>(n);
        // The peer reads only once the first call has filled the socket.
        if (!reader.joinable()) {
            reader = std::thread([&] {
                char buffer[3000];
                while (received.size() < expected.size()) {
                    const ssize_t got = recv(pair.peer, buffer, sizeof buffer, 0);
                    if (got <= 0) break;
                    received.append(buffer, static_cast<size_t>(got));
                }
            });
        }
        // Nothing was taken because the socket is full, so the reader gets a moment to make room
        // instead of this loop spinning.
        if (n == 0) std::this_thread::sleep_for(1ms);
    }
    if (sent < expected.size()) object->Close();  // the reader sees the end
    if (reader.joinable()) reader.join();
    EXPECT_EQ(sent, expected.size());
    EXPECT_GT(cutShort, 0);
    ASSERT_EQ(received.size(), expected.size());
    // This form of mismatch() needs the second range to be at least as long as the first, which
    // the size check above ensures.
    const auto mismatch = std::mismatch(received.begin(), received.end(), expected.begin());
    EXPECT_TRUE(mismatch.first == received.end()) << "first wrong byte at " << (mismatch.first - received.begin());
    object->Close();
    close(pair.peer);
}

TEST(Iocp, SendHandleReachesItsOwnDescriptorUntilItsDisconnect) {
    // A handle sends on the descriptor it was given for and no other; an
    // unknown key gives none, and once the descriptor's Disconnect has run,
    // or the object has closed, its handle takes nothing.
    Log log;
    auto object = MakeObject(log, 2);
    // An unknown key gives a handle that is already expired, and sending through it returns -1
    // rather than reaching some other descriptor.
    EXPECT_TRUE(object->SendHandleOf(7).expired());
    const SendPiece none{"x", 1};
    EXPECT_EQ(object->SendGatheredVia(object->SendHandleOf(7), {&none, 1}), -1);
    TcpPair first = MakePair();
    TcpPair second = MakePair();
    ASSERT_TRUE(object->Register(first.ours, 1, 1));
    ASSERT_TRUE(object->Register(second.ours, 2, 1));
    // Weak pointers do not keep what they refer to alive, so holding a handle does not hold up the
    // end of its descriptor.
    const std::weak_ptr<void> handles[2] = {object->SendHandleOf(1), object->SendHandleOf(2)};
    const std::string texts[2] = {"to the first", "and to the second"};
    for (int i = 0; i < 2; ++i) {
        // Splits each text after three bytes: the first goes out as 3 and 9 bytes, and the result
        // has to be their sum, 12.
        const SendPiece pieces[2] = {{texts[i].data(), 3}, {texts[i].data() + 3, texts[i].size() - 3}};
        EXPECT_EQ(object->SendGatheredVia(handles[i], pieces), static_cast<long>(texts[i].size()));
    }
    for (int i = 0; i < 2; ++i) {
        const int peer = i == 0 ? first.peer : second.peer;
        std::string got;
        char buffer[64];
        while (got.size() < texts[i].size()) {
            const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, texts[i]);
    }
    object->Shutdown(1);
    ASSERT_TRUE(log.WaitFor('d', 1, 1));
    EXPECT_EQ(object->SendGatheredVia(handles[0], {&none, 1}), -1);
    // The second descriptor still takes its byte, so the refusal above concerns the ended
    // descriptor alone and not the whole object.
    EXPECT_EQ(object->SendGatheredVia(handles[1], {&none, 1}), 1);
    object->Close();
    EXPECT_EQ(object->SendGatheredVia(handles[1], {&none, 1}), -1);
    close(first.peer);
    close(second.peer);
}

// A batch sends each descriptor its own pieces, as SendGatheredVia would:
// whole where the socket has room, cut short where it has not (counted to
// the byte the peer gets). Until it is flushed it holds its descriptors: a
// send on one from another thread waits and leaves after the batch's bytes.
// It takes no descriptor twice, none that is gone, and none with a send
// queued, which would be overtaken.
TEST(Iocp, SendBatchSendsEachItsOwnBytesAndHoldsTheDescriptorsUntilFlushed) {
    Log log;
    log.rearmRecv = false;
    auto object = MakeObject(log, 2);
    constexpr int kPairs = 4;
    TcpPair pairs[kPairs];
    std::weak_ptr<void> handles[kPairs];
    for (int i = 0; i < kPairs; ++i) {
        pairs[i] = MakePair();
        // Only the last pair gets small buffers. Its 300000 bytes are meant not to fit, while the
        // short texts of the others go out whole.
        if (i == kPairs - 1) {
            int small = 4096;
            setsockopt(pairs[i].ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            setsockopt(pairs[i].peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        ASSERT_TRUE(object->Register(pairs[i].ours, static_cast<uint32_t>(i + 1), 1));
        handles[i] = object->SendHandleOf(static_cast<uint32_t>(i + 1));
    }
    std::string texts[kPairs] = {"first, in three pieces", "second", "third one here", std::string(300000, 'z')};
    // The letters step by seven and start over after 26 (a, h, o, v, c), so bytes that are lost or
    // moved show where a run of one letter would not.
    for (size_t j = 0; j < texts[3].size(); ++j) texts[3][j] = static_cast<char>('a' + j * 7 % 26);

    std::unique_ptr<SendBatch> batch = object->NewSendBatch();
    ASSERT_TRUE(batch);
    for (int i = 0; i < kPairs; ++i) {
        const std::string& text = texts[i];
        // An empty piece with a null pointer sits in the middle: the text "second" leaves as 3, 0,
        // 2 and 1 bytes. The last size needs texts of at least five characters, or the subtraction
        // would wrap.
        const SendPiece pieces[4] = {{text.data(), 3}, {nullptr, 0}, {text.data() + 3, 2}, {text.data() + 5, text.size() - 5}};
        // Add() returns the position in the batch, which is the index Taken() is asked with later.
        EXPECT_EQ(batch->Add(handles[i], pieces), i);
    }
    const SendPiece again{"x", 1};
    EXPECT_EQ(batch->Add(handles[0], {&again, 1}), -1);
    EXPECT_EQ(batch->Add(object->SendHandleOf(99), {&again, 1}), -1);
    EXPECT_EQ(batch->Count(), kPairs);

    const std::string after = " and after";
    const SendPiece afterPiece{after.data(), after.size()};
    long afterTaken = 0;
    // afterTaken needs no atomic, since it is read after join().
    std::thread other([&] { afterTaken = object->SendGatheredVia(handles[0], {&afterPiece, 1}); });
    // Gives the other thread time to reach the held descriptor. The poll without waiting then
    // shows that neither its bytes nor those of the batch have left.
    std::this_thread::sleep_for(20ms);
    pollfd quiet{pairs[0].peer, POLLIN, 0};
    EXPECT_EQ(poll(&quiet, 1, 0), 0) << "a held descriptor sent before its batch";
    batch->Flush();
    other.join();
    EXPECT_EQ(afterTaken, static_cast<long>(after.size()));

    for (int i = 0; i < kPairs; ++i) {
        const long taken = batch->Taken(i);
        // The first peer gets its batch text followed by the other thread's bytes; the rest get as
        // much of their text as was taken. max() keeps a negative result from turning into a huge
        // length.
        const std::string expected = i == 0 ? texts[i] + after : texts[i].substr(0, static_cast<size_t>(std::max(0L, taken)));
        if (i < kPairs - 1) {
            EXPECT_EQ(taken, static_cast<long>(texts[i].size())) << i;
        } else {
            EXPECT_GT(taken, 0);
            EXPECT_LT(taken, static_cast<long>(texts[i].size()));
        }
        std::string got;
        char buffer[65536];
        while (got.size() < expected.size()) {
            pollfd p{pairs[i].peer, POLLIN, 0};
            // Waits up to 20 seconds for data, so missing bytes end the loop and fail the
            // comparison instead of blocking in recv().
            if (poll(&p, 1, 20000) <= 0) break;
            const ssize_t n = recv(pairs[i].peer, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_TRUE(got == expected) << i << ": " << got.size() << " bytes of " << expected.size();
    }
    // After this the batch counts from 0 again and can be filled anew.
    batch->Clear();
    EXPECT_EQ(batch->Count(), 0);

    // Gone, and with a send queued: refused, nothing sent.
    object->Shutdown(2);
    ASSERT_TRUE(log.WaitFor('d', 2, 1));
    EXPECT_EQ(batch->Add(handles[1], {&again, 1}), -1);
    std::vector<uint8_t> big(1 << 20, 7);
    // 1 MiB into the socket with the small buffers leaves a send queued. big is declared after the
    // object and so destroyed before it, which is why Close() has to come ahead of the end of the
    // test.
    ASSERT_TRUE(StartSend(*object, 4, 1, big));
    EXPECT_EQ(batch->Add(handles[3], {&again, 1}), -1);
    // Gets position 0 although two calls came before it: refused descriptors take up no place.
    EXPECT_EQ(batch->Add(handles[2], {&again, 1}), 0);
    batch->Flush();
    EXPECT_EQ(batch->Taken(0), 1);
    object->Close();
    for (TcpPair& pair : pairs) close(pair.peer);
}

TEST(Iocp, RunOnRunsInOrderOnTheWorkerOfTheDescriptor) {
    // OwnerOf names the worker of a registered descriptor; the runs given to
    // that worker run there, in the order asked, and a send started in one
    // completes on the same thread. Unknown keys and workers are refused.
    struct Seen {
        std::mutex lock;
        std::map<uint32_t, std::vector<int>> order;
        std::map<uint32_t, std::thread::id> runThread;
        std::map<uint32_t, std::thread::id> sendThread;
        std::map<int, std::thread::id> ownerThread;
        std::atomic<int> runs{0};
        std::atomic<int> sends{0};
        bool sameThread = true;
    } seen;
    auto object = CompletionObject::Create();
    object->SetSendCallback(&seen, NoteSendThread<Seen>);
    ASSERT_TRUE(object->Open(4));
    constexpr uint32_t kKeys = 8;
    constexpr int kRunsPerKey = 10;
    std::vector<TcpPair> pairs;
    std::map<uint32_t, int> owners;
    for (uint32_t key = 1; key <= kKeys; ++key) {
        pairs.push_back(MakePair());
        ASSERT_TRUE(object->Register(pairs.back().ours, key, 1));
        owners[key] = object->OwnerOf(key);
        EXPECT_GE(owners[key], 0);
        EXPECT_LT(owners[key], 4);
    }
    EXPECT_EQ(object->OwnerOf(9001), -1);
    // Open() was given a limit of four workers, so 64 names none, and neither does a negative
    // number.
    EXPECT_FALSE(object->RunOn(-1, [] {}));
    EXPECT_FALSE(object->RunOn(64, [] {}));
    const std::vector<uint8_t> payload(64, 'o');
    for (int i = 0; i < kRunsPerKey; ++i) {
        for (uint32_t key = 1; key <= kKeys; ++key) {
            const int owner = owners[key];
            // key, owner and i are captured by value because the loops move on before the run
            // takes place.
            ASSERT_TRUE(object->RunOn(owner, [&, key, owner, i] {
                {
                    std::lock_guard<std::mutex> guard(seen.lock);
                    seen.order[key].push_back(i);
                    // The first run for a worker number stores its thread. Later ones find that
                    // entry, as emplace() does not replace it, and compare their own thread with
                    // it.
                    auto [known, fresh] = seen.ownerThread.emplace(owner, std::this_thread::get_id());
                    if (!fresh && known->second != std::this_thread::get_id()) seen.sameThread = false;
                    seen.runThread[key] = std::this_thread::get_id();
                }
                // The send starts in the last run of a key and outside the lock, so the count of
                // sends reaches 8 only when every key has got this far.
                if (i == kRunsPerKey - 1) {
                    EXPECT_TRUE(StartSend(*object, key, 1, payload));
                }
                seen.runs++;
            }));
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while ((seen.runs.load() < static_cast<int>(kKeys) * kRunsPerKey || seen.sends.load() < static_cast<int>(kKeys)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    {
        std::lock_guard<std::mutex> guard(seen.lock);
        EXPECT_TRUE(seen.sameThread);
        for (uint32_t key = 1; key <= kKeys; ++key) {
            std::vector<int> inOrder(kRunsPerKey);
            for (int i = 0; i < kRunsPerKey; ++i) inOrder[static_cast<size_t>(i)] = i;
            // Ten runs per key must appear as 0 to 9; a run that was skipped, repeated or moved
            // makes the lists differ.
            EXPECT_EQ(seen.order[key], inOrder) << key;
            EXPECT_EQ(seen.sendThread[key], seen.runThread[key]) << key;
        }
    }
    object->Close();
    EXPECT_FALSE(object->RunOn(owners[1], [] {}));
    for (auto& pair : pairs) close(pair.peer);
}

TEST(Iocp, AFileSentToAPeerThatHasGoneEndsTheSendNotTheProgram) {
    // sendfile() raises SIGPIPE at a peer that has gone; with the default
    // action that would end the test program. Sends are started from this
    // thread and from a worker, as requests start them.
    struct sigaction before {};
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    // Keeps the earlier action in before, to be put back at the end, since signal actions hold for
    // the whole process.
    sigaction(SIGPIPE, &fatal, &before);
    char path[] = "/tmp/iocp-sendfile-XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    // The name goes at once, while the file itself stays readable through the descriptor until it
    // is closed.
    unlink(path);
    // More than loopback's socket buffers hold, so the peer's reset finds the send unfinished.
    std::vector<uint8_t> block(8u << 20, 'f');
    // Eight blocks of 8 MiB make 64 MiB.
    const size_t fileSize = 8 * block.size();
    for (int i = 0; i < 8; ++i) ASSERT_EQ(write(file, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    for (const bool fromWorker : {false, true}) {
        SCOPED_TRACE(fromWorker ? "started on a worker" : "started outside the workers");
        Log log;
        auto object = MakeObject(log, 2);
        TcpPair pair = MakePair();
        ASSERT_TRUE(object->Register(pair.ours, 21, 1));
        static const char head[] = "HTTP/1.1 200 OK\r\n\r\n";
        auto start = [&] {
            IoRecord* record = object->CreateRecord();
            record->op = kOpSend;
            record->objectId = 21;
            record->serviceId = 1;
            record->buffer = reinterpret_cast<uint8_t*>(const_cast<char*>(head));
            // Leaves out the terminating zero of the literal: sizeof head is 20, so 19 bytes are
            // sent. head is static, so it outlives the send.
            record->length = sizeof head - 1;
            if (!object->StartSendFile(21, record, file, 0, fileSize)) object->ReleaseRecord(record);
        };
        char some[4096];
        if (fromWorker) {
            // start refers to locals of this pass. They are still there when it runs, since the
            // read below waits for bytes that the run has to send first.
            ASSERT_TRUE(object->RunOn(object->OwnerOf(21), start));
        } else {
            start();
        }
        // Bytes at the peer prove that the send has begun, so the reset hits it in the middle and
        // not before its start.
        ASSERT_GT(read(pair.peer, some, sizeof some), 0);
        ResetClose(pair.peer);
        EXPECT_TRUE(log.WaitFor('d', 21, 1));
        object->Close();
        // The broken send is reported through the Disconnect alone; its send callback must not
        // run.
        EXPECT_EQ(log.Count('s', 21), 0);
    }
    close(file);
    sigaction(SIGPIPE, &before, nullptr);
}

// Workers of an object opened on a thread held to `cpus` of the CPUs this
// process may use (fewer when there are not so many), counted by the workers
// RunOn accepts; -1 when the thread could not be held to them.
int WorkersOpenedOn(int cpus, int limit) {
    int workers = -1;
    // The affinity call applies to the calling thread, so a thread of its own keeps the test's
    // thread on all its CPUs. workers is read after join().
    std::thread opener([&] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
        cpu_set_t held;
        CPU_ZERO(&held);
        // Picks the first CPUs from those allowed, which need not start at 0: with 2, 3 and 5
        // allowed and two wanted, the mask holds 2 and 3.
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            CPU_SET(cpu, &held);
            ++taken;
        }
        // The object's threads are started from here and inherit the mask.
        if (sched_setaffinity(0, sizeof held, &held) != 0) return;
        auto object = CompletionObject::Create();
        if (!object->Open(limit)) return;
        // Workers are numbered from 0 and RunOn() refuses a number beyond them, so the first
        // refusal gives the count; the search stops at limit.
        workers = 0;
        while (workers < limit && object->RunOn(workers, [] {})) ++workers;
        object->Close();
    });
    opener.join();
    return workers;
}

TEST(Iocp, StartsOneWorkerPerCpuItMayRunOnWithinItsLimit) {
    // A process held to a few CPUs (taskset, a container) gets a worker per
    // CPU it may use, not one per CPU of the machine: more workers than cores
    // would take turns on them.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const int usable = CPU_COUNT(&allowed);
    struct Case {
        int cpus;
        int limit;
    };
    // Pairs that ask for more CPUs than there are shrink to what is usable: with 2 usable, {3, 64}
    // expects 2 workers. With 8 usable, {3, 2} holds the thread to 3 CPUs and the limit brings
    // that down to 2.
    const Case cases[] = {{1, 64}, {2, 64}, {3, 64}, {usable, 64}, {usable, 1}, {2, 2}, {3, 2}};
    for (const Case& c : cases) {
        const int held = std::min(c.cpus, usable);
        EXPECT_EQ(WorkersOpenedOn(c.cpus, c.limit), std::min(held, c.limit))
            << "held to " << held << " of " << usable << " CPUs, limit " << c.limit;
    }
}

TEST(Iocp, DestroyingAnOpenObjectCloses) {
    Log log;
    TcpPair pair = MakePair();
    {
        // No Close() here: leaving this block destroys the object with a receive still waiting.
        // The log lies outside, so callbacks that run during the destruction still have it.
        auto object = MakeObject(log, 2);
        ASSERT_TRUE(object->Register(pair.ours, 1, 1));
        ASSERT_TRUE(StartRecv(*object, log, 1, 1));
    }
    char byte;
    // Returns 0, the end of the stream, which shows that the descriptor was closed along with the
    // object.
    EXPECT_EQ(read(pair.peer, &byte, 1), 0);
    close(pair.peer);
}

struct Accepted {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> sockets;
};

// The socket is handed over with the call: the listener test closes it itself at the end of each
// pass.
void OnConnect(void* user, uintptr_t, int socketFd, uintptr_t, uintptr_t) {
    auto* accepted = static_cast<Accepted*>(user);
    std::lock_guard<std::mutex> guard(accepted->lock);
    accepted->sockets.push_back(socketFd);
    accepted->changed.notify_all();
}

TEST(IocpListener, PortZeroReportsItsPortAndHandsOverSockets) {
    // A null address, an empty one and the loopback address must all accept a connection over
    // loopback.
    for (const char* address : {static_cast<const char*>(nullptr), "", "127.0.0.1"}) {
        Accepted accepted;
        auto listener = Listener::Create();
        listener->SetConnectCallback(&accepted, OnConnect);
        ASSERT_TRUE(listener->Open(address, 0));
        // With port 0 the system picks a free port, so the number has to be asked for before a
        // client can connect.
        uint16_t port = listener->Port();
        ASSERT_NE(port, 0);
        int client = testing_support::ConnectLoopback(port);
        ASSERT_GE(client, 0);
        {
            std::unique_lock<std::mutex> guard(accepted.lock);
            ASSERT_TRUE(accepted.changed.wait_for(guard, kPatience, [&] { return !accepted.sockets.empty(); }));
        }
        int server = accepted.sockets[0];
        EXPECT_GE(server, 0);
        // The flag keeps the accepted socket from being inherited by a program that this process
        // starts.
        EXPECT_NE(fcntl(server, F_GETFD) & FD_CLOEXEC, 0);
        ASSERT_EQ(write(client, "ping", 4), 4);
        char text[4];
        ASSERT_EQ(read(server, text, 4), 4);
        EXPECT_EQ(std::string(text, 4), "ping");
        listener->Close();
        // A second Close() must do no harm.
        listener->Close();
        // No listener any more: the next connect is refused.
        EXPECT_LT(testing_support::ConnectLoopback(port), 0);
        // The refused connect must not have reached the callback, so there is still the one
        // socket.
        EXPECT_EQ(accepted.sockets.size(), 1u);
        close(server);
        close(client);
    }
}

TEST(IocpListener, SecondListenerOnTheSamePortFails) {
    auto first = Listener::Create();
    ASSERT_TRUE(first->Open("127.0.0.1", 0));
    auto second = Listener::Create();
    // first is still open and holds the port, so the second listener has to report the failure
    // instead of sharing it.
    EXPECT_FALSE(second->Open("127.0.0.1", first->Port()));
    EXPECT_FALSE(first->Open("127.0.0.1", 0));  // already open
}

}  // namespace
