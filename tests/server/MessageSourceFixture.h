// A fixture for tests that drive the "//Message" source and its service in
// this process: the registries, the service on a recording I/O object, and
// registered HTTP sessions on socket pairs whose streams land in io.wire.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>

#include "server/DataSource/DataSourceManager.h"
#include "server/MediaSource/MediaSourceBin.h"
#include "server/MediaSource/MessageSource.h"
#include "server/Service/MessageSourceService.h"
#include "server/Session/ClientBin.h"
#include "server/Session/HTTPUserClient.h"
#include "tests/support/FakeIo.h"
#include "tests/support/SessionOnSocketPair.h"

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
        pairs.CloseAll();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    // A registered HTTP session whose stream the test reads off io.wire.
    CHTTPUserClient* NewSession() {
        auto client = testing_support::NewSession(io, pairs, 9);
        if (!client) return nullptr;
        CHTTPUserClient* raw = client.get();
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
    testing_support::SocketPairs pairs;
};
