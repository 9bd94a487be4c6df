// A fixture for tests that drive the "//Message" source and its service in
// this process: the registries, the service on a recording I/O object, and
// registered HTTP sessions on socket pairs whose streams land in io.wire.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "server/DataSource/DataSourceManager.h"
#include "FakeIo.h"
#include "server/MediaSource/MediaSourceBin.h"
#include "server/MediaSource/MessageSource.h"
#include "server/Service/MessageSourceService.h"
#include "server/Session/ClientBin.h"
#include "server/Session/HTTPUserClient.h"

using namespace wall;

class MessageSourceFixture : public ::testing::Test {
protected:
    // Makes the message source on the recording I/O object; its id goes to messageId.
    void OpenMessageSource() {
        sources.SetIoObject(&io);
        sources.SetMessageServiceId(service.Id());
        CMediaSourceOperator op(sources, kMessageSourceName, true);
        ASSERT_NE(op.Get(), nullptr);
        messageId = op.SourceId();
    }
    void TearDown() override {
        sources.RemoveAllSources();
        for (int fd : fds) ::close(fd);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    // A registered HTTP session whose stream the test reads off io.wire.
    CHTTPUserClient* NewSession() {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        fds.push_back(pair[0]);
        fds.push_back(pair[1]);
        auto client = std::make_unique<CHTTPUserClient>(&io, pair[0], 9);
        CHTTPUserClient* raw = client.get();
        EXPECT_TRUE(raw->Register());
        EXPECT_EQ(clients.AddClient(std::move(client)), 1);
        return raw;
    }

    FakeIo io;
    std::filesystem::path root;  // removed with everything in it at the end
    CDataSourceManager data;
    CClientBin clients;
    CMediaSourceBin sources;
    CMessageSourceService service{nullptr, &data, &clients, sources};
    uint32_t messageId = 0;
    std::vector<int> fds;
};
