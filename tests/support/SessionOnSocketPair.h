// Wall server HTTP sessions on socket pairs, registered with the recording
// I/O object: what a session sends is completed by the test and read back
// off io.wire, and the peer end stays open for the test to read or close.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/Session/HTTPUserClient.h"
#include "tests/support/FakeIo.h"

namespace testing_support {

struct SocketPair {
    int session = -1;  // the end the session owns
    int peer = -1;     // the other end, the test's
};

// Socket pairs kept open while their sessions live, closed together.
class SocketPairs {
public:
    SocketPairs() = default;
    ~SocketPairs() { CloseAll(); }
    SocketPairs(const SocketPairs&) = delete;
    SocketPairs& operator=(const SocketPairs&) = delete;

    // A connected pair, or both ends -1.
    SocketPair Make() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return {};
        fds.push_back(ends[0]);
        fds.push_back(ends[1]);
        return {ends[0], ends[1]};
    }
    void CloseAll() {
        for (int fd : fds) ::close(fd);
        fds.clear();
    }

private:
    std::vector<int> fds;
};

// A session on a fresh pair from `pairs`, registered with `io`; null, with a
// test failure saying why, when the pair or the registration fails.
inline std::unique_ptr<wall::CHTTPUserClient> NewSession(platform::iocp::CompletionObject& io, SocketPairs& pairs,
                                                         uint32_t serviceId, SocketPair* made = nullptr) {
    const SocketPair pair = pairs.Make();
    if (pair.session < 0) {
        ADD_FAILURE() << "socketpair failed";
        return nullptr;
    }
    auto client = std::make_unique<wall::CHTTPUserClient>(&io, pair.session, serviceId);
    if (!client->Register()) {
        ADD_FAILURE() << "the session did not register";
        return nullptr;
    }
    if (made) *made = pair;
    return client;
}

// Completes every send in flight, oldest first, as the transport would.
inline void CompleteSends(FakeIo& io, wall::CHTTPUserClient& client) {
    while (auto* record = io.TakeSend()) {
        client.OnSent(record);
        delete record;
    }
}

// For fixtures with one session: io, client and the pair's peer end.
class SessionOnSocketPair {
protected:
    void OpenSession(uint32_t serviceId = 77) {
        client = NewSession(io, pairs, serviceId, &pair);
        ASSERT_NE(client, nullptr);
    }
    // The session goes before its socket.
    void CloseSession() {
        client.reset();
        pairs.CloseAll();
    }
    void CompleteSends() { testing_support::CompleteSends(io, *client); }
    // Completes the sends; what reached the wire since the last call.
    std::string TakeWire() {
        CompleteSends();
        std::string wire = std::move(io.wire);
        io.wire.clear();
        return wire;
    }
    int PeerEnd() const { return pair.peer; }

    FakeIo io;
    SocketPairs pairs;
    SocketPair pair;
    std::unique_ptr<wall::CHTTPUserClient> client;
};

}  // namespace testing_support
