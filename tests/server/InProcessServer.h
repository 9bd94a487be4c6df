// A whole wall server started in the test's own process, in a private
// folder, listening on 127.0.0.1 at a port the system picks.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "server/DorivanServer/DorivanServer.h"
#include "tests/support/TestFolder.h"

using namespace wall;

namespace testing_support {

// "<tmp>/<prefix>-<pid>-<test name>", made afresh with webroot, DataSource
// and root inside, and the settings pointed at it.
inline std::filesystem::path MakeServerFolder(const std::string& prefix) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "webroot");
    fs::create_directories(dir / "DataSource");
    fs::create_directories(dir / "root");
    PointServerSettingsAt(dir);
    return dir;
}

// Writes dir/config.xml for an enabled server on 127.0.0.1, port 0, serving
// webroot and keeping its data in DataSource; `more` goes inside the server's
// element after those.
inline void WriteServerConfig(const std::filesystem::path& dir, const std::string& more = "") {
    std::ofstream(dir / "config.xml")
        << "<Configuration><DorivanServer><Enable>1</Enable><IPAddress>127.0.0.1</IPAddress>"
           "<TCPPort>0</TCPPort><RootDir><DirPath>webroot</DirPath></RootDir>"
           "<DataSourceDir><DirPath>DataSource</DirPath></DataSourceDir>"
        << more << "</DorivanServer></Configuration>";
}

// Opens a server on `dir` into `server` and its port into `port`; a fatal
// test failure when it does not start or gets no port.
inline void StartServer(const std::filesystem::path& dir, std::unique_ptr<CDorivanServer>& server,
                        uint16_t& port) {
    server = std::make_unique<CDorivanServer>();
    server->SetHostFolderForTest(dir.string());
    ASSERT_EQ(server->Open(), 1);
    port = server->HttpPort();
    ASSERT_NE(port, 0);
}

}  // namespace testing_support
