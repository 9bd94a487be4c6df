// lighttpd serving a folder behind HTTP Digest (MD5, one account): the
// independent server the HTTP clients' tests check their Digest answers
// against. It binds a loopback port the system picked a moment before, and
// is stopped, and waited for, when the object goes.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/Digest.h"
#include "tests/support/Loopback.h"

namespace testing_support {

class DigestLighttpd {
public:
    static bool Installed() { return access("/usr/sbin/lighttpd", X_OK) == 0; }

    // Serves `root` to `user`:`password` of `realm`; its own files go into
    // `work`. Running() tells whether it came up.
    DigestLighttpd(const std::string& work, const std::string& root, const std::string& realm,
                   const std::string& user, const std::string& password) {
        port = FreePort();
        if (port == 0) return;
        std::ofstream(work + "/users") << user << ":" << realm << ":"
                                       << base::Md5Hex(user + ":" + realm + ":" + password) << "\n";
        std::ofstream(work + "/lighttpd.conf")
            << "server.document-root = \"" << root << "\"\n"
            << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
            << "server.pid-file = \"" << work << "/lighttpd.pid\"\n"
            << "server.errorlog = \"" << work << "/lighttpd.err\"\n"
            << "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
            << "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" << work << "/users\"\n"
            << "auth.require = ( \"/\" => ( \"method\" => \"digest\", \"realm\" => \"" << realm << "\", "
            << "\"require\" => \"valid-user\", \"algorithm\" => \"MD5\" ) )\n";
        // It daemonises once it listens, and writes its process id.
        if (std::system(("/usr/sbin/lighttpd -f " + work + "/lighttpd.conf").c_str()) != 0) return;
        for (int i = 0; i < 400 && pid == 0; ++i) {
            std::ifstream(work + "/lighttpd.pid") >> pid;
            if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~DigestLighttpd() { Stop(); }
    DigestLighttpd(const DigestLighttpd&) = delete;
    DigestLighttpd& operator=(const DigestLighttpd&) = delete;

    bool Running() const { return pid > 0; }
    int Port() const { return port; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    void Stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 200 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        pid = 0;
    }

private:
    // A port the system picked, freed again for lighttpd to bind.
    static int FreePort() {
        LoopbackListener listener;
        return listener.ok ? listener.port : 0;
    }

    int port = 0;
    int pid = 0;
};

}  // namespace testing_support
