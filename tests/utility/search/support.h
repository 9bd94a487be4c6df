// What the search tests share: the JSON and CSV texts read back by Python's
// own parsers (tests/utility/peers/search_check.py), and the peer server.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/engine/http_test_support.h"
#include "tests/support/RunCommand.h"

namespace search_test {

inline std::string PeerScript(const char* name) {
    return std::string(DORIVAN_SOURCE_DIR) + "/tests/utility/peers/" + name;
}

inline std::string Checked(const char* mode, const std::string& path) {
    std::string out = testing_support::RunCommand("/usr/bin/python3 " + PeerScript("search_check.py") + " " + mode +
                                                  " '" + path + "' 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The JSON text as Python reads it: objects as [name, value] pair lists.
inline std::string Reparsed(const std::string& json) {
    char path[] = "/tmp/dorivan-search-json-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    ::close(fd);
    std::ofstream(path, std::ios::binary) << json;
    std::string out = Checked("json", path);
    ::unlink(path);
    return out;
}

// The rows of a CSV file as Python's csv module reads them, as JSON.
inline std::string CsvRows(const std::string& path) { return Checked("csv", path); }

// The search peer on a loopback port; its port, or 0.
inline int StartPeer(httptest::PeerProcess& peer, int lifetimeSeconds = 120) {
    if (!peer.Start({"/usr/bin/python3", PeerScript("search_server.py"), std::to_string(lifetimeSeconds)}))
        return 0;
    std::string line = peer.ReadLine();
    if (line.rfind("PORT ", 0) != 0) return 0;
    return std::atoi(line.c_str() + 5);
}

}  // namespace search_test
