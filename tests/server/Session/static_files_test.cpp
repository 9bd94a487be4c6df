// Static files and folder listings: the MIME table, paths that try to leave
// the web root (encoded dots, slashes and backslashes, NUL, links, length),
// default documents, and listings with escaped names and encoded links.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "server/Utility/SystemConfig.h"
#include "server/Service/HTTPService.h"
#include "server/Session/HTTPUserClient.h"
#include "server/Session/HttpRequest.h"
#include "tests/support/SessionOnSocketPair.h"

using namespace wall;

namespace fs = std::filesystem;

namespace {

// Checks CHTTPService in two ways: the MIME lookup is called directly, while the StaticServe tests
// read whole GET answers back from a socket pair. The fixture builds a fresh folder tree for each
// of its tests, with recognisable files placed both inside the web root and just above it. Get
// turns a target into a parsed request, hands it to ServeStatic and returns the bytes that came
// out, which the tests then compare with an expected status line, header or body. The listing
// tests turn on browseDir after the service is built and count on the change taking effect.
TEST(StaticMime, WholeTable) {
    const struct {
        const char* extensions;
        const char* type;
    } rows[] = {
        {".txt", "text/plain"}, {".htm .html", "text/html"}, {".rtf", "application/rtf"},
        {".xml .xsd", "text/xml"}, {".pdf", "application/pdf"}, {".jpg", "image/jpeg"}, {".gif", "image/gif"},
        {".png", "image/png"}, {".bmp", "image/bmp"}, {".tiff .tif", "image/tiff"}, {".mmid", "x-music/x-midi"},
        {".au .snd", "audio/basic"}, {".aif .aiff .aifc", "audio/x-aiff"}, {".wav", "audio/x-wav"},
        {".mpa .abs .mpega", "audio/x-mpeg"}, {".mp2a .mpa2", "audio/x-mpeg-2"},
        {".ra .ram", "application/x-pn-realaudio"}, {".mpeg .mpg .mpe", "video/mpeg"},
        {".mpv2 .mp2v", "video/mpeg-2"},  // without the stray trailing blank
        {".avi", "video/x-msvideo"}, {".movie", "video/x-sgi-movie"}, {".qt .mov", "video/quicktime"},
        {".exe .raw .ocx .bak .rar .dll .bin .ani .cur .json", "application/octet-stream"},
        {".zip", "application/x-zip-compressed"}, {".tar", "application/x-tar"}, {".gtar", "application/x-gtar"},
        {".js .ls .mocha", "application/x-javascript"}, {".css", "text/css"},
        {".ppz", "application/mspowerpoint"}, {".asp", "application/x-asap"}, {".asn", "application/astound"},
        {".wba", "application/x-webbasic"}, {".frm", "application/x-alpha-form"},
        {".ppt", "application/vnd.ms-powerpoint"}, {".axs", "application/x-olescript"},
        {".ods", "application/x-oleobject"}, {".opp", "x-form/x-openscape"},
        {".xls", "application/vnd.ms-excel"},  // a well-formed type
        {".ins", "application/x-net-install"}, {".ccv", "application/ccv"},
    };
    // One row may hold several extensions split by single blanks. For ".htm .html" the first pass
    // takes positions 0 to 4, start moves to 5, and the second pass takes the rest.
    for (const auto& row : rows) {
        std::string list = row.extensions;
        size_t start = 0;
        while (start < list.size()) {
            size_t end = list.find(' ', start);
            // The last extension has no blank after it, so the end of the list closes it; start
            // then lands one past the end and the loop stops.
            if (end == std::string::npos) end = list.size();
            std::string extension = list.substr(start, end - start);
            for (std::string path : {"/dir/file" + extension, "/F" + extension}) {
                // The whole path is put in upper case although the table is in lower case, so a
                // lookup that minds the case fails here. The cast to unsigned char is needed
                // because toupper is undefined for negative values.
                for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                const char* type = CHTTPService::MimeTypeForPath(path);
                ASSERT_TRUE(type) << path;
                EXPECT_STREQ(type, row.type) << path;
            }
            start = end + 1;
        }
    }
    // A null result means "no type". In "/d.x/readme" the dot belongs to the folder and must not
    // count, and "/." and "/a." end in a dot with no extension after it.
    for (const char* none : {"/readme", "/x.unknown", "/d.x/readme", "/a.toolong", "/.", "/a.", ""})
        EXPECT_EQ(CHTTPService::MimeTypeForPath(none), nullptr) << none;
}

// The base class supplies the session: OpenSession, CloseSession, TakeWire and the client that
// ServeStatic writes to. This class adds the folder tree and the service under test.
class StaticServe : public ::testing::Test, protected testing_support::SessionOnSocketPair {
protected:
    // The secret files lie beside webroot, not in it, so an answer that holds their text proves
    // that a path got out of the root.
    void SetUp() override {
        char pattern[] = "/tmp/dorivan-static-XXXXXX";
        // mkdtemp writes the final name over the X letters, so the pattern has to be a writable
        // array. If it fails, SetUp returns before anything is created.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        top = pattern;
        webroot = top / "webroot";
        fs::create_directories(webroot / "docs" / "sub");
        Write(top / "secret.txt", "SECRET");
        Write(top / "DataSource" / "UserConfig.xml", "<UserConfig/>");
        Write(webroot / "index.html", "<p>index</p>");
        Write(webroot / "a b.txt", "spaced");
        Write(webroot / "a+b.txt", "plus");
        Write(webroot / "pic.JPG", "jpeg");
        Write(webroot / "readme", "no type");
        Write(webroot / "docs" / "x.txt", "docs x");
        // The target is the parent of the root, so "/up/secret.txt" would name the outside file
        // without any ".." in the request.
        fs::create_directory_symlink(top, webroot / "up");
        fs::create_symlink(top / "secret.txt", webroot / "secret.txt");
        // This link and relative.txt lead to the same file inside the root. They differ only in
        // how the target is written, absolute or relative, and that alone decides whether the file
        // is served.
        fs::create_symlink(webroot / "docs" / "x.txt", webroot / "inside.txt");
        fs::create_symlink("docs/x.txt", webroot / "relative.txt");
        // Resolved from docs, this relative target is webroot/secret.txt, which still lies inside
        // the root but is itself an absolute link leading out. It covers a chain whose first hop
        // looks harmless.
        fs::create_symlink("../secret.txt", webroot / "docs" / "back.txt");
        config.rootDir = webroot.string();
        // The order matters: index.htm does not exist in the tree, so a request for "/" has to go
        // on to the second name.
        config.defaultDocuments = {"index.htm", "index.html"};
        OpenSession();
        service = std::make_unique<CHTTPService>(config);
    }
    void TearDown() override {
        service.reset();
        CloseSession();
        // With an error code, remove_all reports a failure instead of throwing out of the
        // teardown. It deletes links themselves and does not follow them, so "up" causes no loop.
        std::error_code ignored;
        fs::remove_all(top, ignored);
    }
    // Missing parent folders are created first, so a test can write a nested file such as
    // DataSource/UserConfig.xml in one call.
    static void Write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // One GET through the static branch; the whole answer off the wire.
    std::string Get(const std::string& target) {
        auto request = std::make_unique<http::Request>();
        request->Clear();
        // The block stops after the line end of the last header; the empty line that closes a
        // header on the wire is not part of what the parser is given.
        std::string block = "GET " + target + " HTTP/1.1\r\nHost: x\r\n";
        EXPECT_TRUE(http::ParseHeaderBlock(block.data(), block.size(), *request)) << target;
        service->ServeStatic(*client, *request);
        return TakeWire();
    }
    // The first empty line ends the headers, and 4 skips its two line ends. An answer without one
    // gives an empty body, so a comparison with expected text fails instead of throwing.
    static std::string Body(const std::string& wire) {
        size_t end = wire.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : wire.substr(end + 4);
    }
    // Searching backwards from position 0 can only match at the very start, so a 404 text further
    // down in the answer does not count.
    static bool IsNotFound(const std::string& wire) { return wire.rfind("HTTP/1.1 404 Not Found\r\n", 0) == 0; }

    fs::path top, webroot;
    SystemConfig config;
    std::unique_ptr<CHTTPService> service;
};

TEST_F(StaticServe, NothingOutsideTheRoot) {
    // Several of these become the same path once decoded: "/%2e%2e/DataSource/UserConfig.xml"
    // turns into "/../DataSource/UserConfig.xml". "/docs/.." would end at the root itself and is
    // refused all the same.
    const char* attempts[] = {
        "/../secret.txt",
        "/../DataSource/UserConfig.xml",
        "/%2e%2e/DataSource/UserConfig.xml",
        "/%2E%2E/secret.txt",
        "/..%2fDataSource%2fUserConfig.xml",
        "/..%2FDataSource/UserConfig.xml",
        "/..%5cDataSource%5cUserConfig.xml",
        "/docs/%2e%2e/%2e%2e/secret.txt",
        "/docs/..",
        "/up/secret.txt",          // a folder link that leads out
        "/secret.txt",             // a file link that leads out
        "/up/DataSource/UserConfig.xml",
        "/index.html%00.txt",      // a NUL must not cut the name
        "/docs%5cx.txt",           // a backslash is not a separator
        "%2f..%2fsecret.txt",
    };
    for (const char* attempt : attempts) {
        std::string wire = Get(attempt);
        EXPECT_TRUE(IsNotFound(wire)) << attempt << "\n" << wire;
        // The contents are searched for separately, so a secret sent under a 404 status is caught
        // as well.
        EXPECT_EQ(wire.find("SECRET"), std::string::npos) << attempt;
        EXPECT_EQ(wire.find("<UserConfig/>"), std::string::npos) << attempt;
    }
}

// Get expects both targets to parse, so the refusal has to come from ServeStatic and not from the
// header parser.
TEST_F(StaticServe, OverLongPathRefusedNeverCut) {
    // A name that would fit only when cut must not serve the cut name.
    std::string name(300, 'a');
    Write(webroot / (std::string(255, 'a') + ".txt"), "cut");
    EXPECT_TRUE(IsNotFound(Get("/" + name + ".txt")));
    EXPECT_TRUE(IsNotFound(Get("/" + std::string(2000, 'b'))));
}

TEST_F(StaticServe, ServesFilesInside) {
    std::string wire = Get("/a%20b.txt");
    EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wire;
    EXPECT_NE(wire.find("Content-Type: text/plain\r\n"), std::string::npos);
    EXPECT_EQ(Body(wire), "spaced");
    EXPECT_EQ(Body(Get("/a+b.txt")), "plus");  // "+" is not a blank in paths
    wire = Get("/pic.JPG");
    EXPECT_NE(wire.find("Content-Type: image/jpeg\r\n"), std::string::npos);
    EXPECT_TRUE(IsNotFound(Get("/readme")));  // exists, but has no type
    EXPECT_TRUE(IsNotFound(Get("/missing.txt")));
    // Relative links that stay inside are followed; absolute ones never are,
    // wherever they lead.
    EXPECT_EQ(Body(Get("/relative.txt")), "docs x");
    EXPECT_TRUE(IsNotFound(Get("/inside.txt")));
    EXPECT_TRUE(IsNotFound(Get("/docs/back.txt")));
    // A single dot names the folder it stands in, so this is "/docs/x.txt"; unlike a double dot it
    // is accepted.
    EXPECT_EQ(Body(Get("/docs/./x.txt")), "docs x");
}

TEST_F(StaticServe, DefaultDocumentWithoutListings) {
    EXPECT_EQ(Body(Get("/")), "<p>index</p>");
    EXPECT_TRUE(IsNotFound(Get("/docs/")));  // no default document there
}

TEST_F(StaticServe, ListingEscapesNamesAndEncodesLinks) {
    // With listings on, a folder answers with its listing even if a default document exists: the
    // request for "/" below gets a listing although index.html is there.
    config.browseDir = 1;
    Write(webroot / "docs" / "a&b<\"x\">.txt", "odd");
    // The two sizes sit on either side of the change of unit: 1024 bytes are shown as a plain
    // count, 1025 as 1KB, so the size is not rounded up to 2KB.
    Write(webroot / "docs" / "k1024.bin", std::string(1024, 'k'));
    Write(webroot / "docs" / "k1025.bin", std::string(1025, 'k'));
    fs::create_symlink(top / "secret.txt", webroot / "docs" / "away.txt");
    std::string wire = Get("/docs/");
    EXPECT_EQ(wire.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << wire;
    EXPECT_NE(wire.find("Content-Type: text/html\r\n"), std::string::npos);
    std::string body = Body(wire);
    // The title drops the trailing slash of the request, and the parent of a first-level folder is
    // "/".
    EXPECT_EQ(body.rfind("<head><title>/docs</title></head><body><H1>/docs</H1><hr><pre>"
                         "<A HREF=\"/\">[To Parent Directory]</A><br><br>",
                         0),
              0u)
        << body;
    // One name needs two encodings. In the link "&" becomes %26, so that it works as a path; in
    // the visible text it becomes an entity, so that the browser shows it as written.
    EXPECT_NE(body.find("<A HREF=\"/docs/a%26b%3C%22x%22%3E.txt\">a&amp;b&lt;&quot;x&quot;&gt;.txt</A><br>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("  1024  <A HREF=\"/docs/k1024.bin\">k1024.bin</A><br>"), std::string::npos) << body;
    EXPECT_NE(body.find("  1KB  <A HREF=\"/docs/k1025.bin\">k1025.bin</A><br>"), std::string::npos) << body;
    // A folder shows an escaped dir mark in place of a size, and its link has no trailing slash.
    EXPECT_NE(body.find(" &lt;dir&gt;  <A HREF=\"/docs/sub\">sub</A><br>"), std::string::npos) << body;
    EXPECT_EQ(body.find("away.txt"), std::string::npos) << body;  // leads out of the root
    EXPECT_EQ(body.substr(body.size() - 17), "</pre><hr></body>");
    EXPECT_EQ(Body(Get("/docs")), body);  // with or without the slash
    // The root's listing is titled "/" and has no way up; a listed name with
    // a blank is encoded.
    body = Body(Get("/"));
    EXPECT_EQ(body.rfind("<head><title>/</title></head><body><H1>/</H1><hr><pre>    ", 0), 0u) << body;
    EXPECT_EQ(body.find("[To Parent Directory]"), std::string::npos) << body;
    EXPECT_NE(body.find("<A HREF=\"/a%20b.txt\">a b.txt</A>"), std::string::npos) << body;
    EXPECT_EQ(body.find("up</A>"), std::string::npos);  // the link out is left out
}

TEST_F(StaticServe, ListingOfEscapedFolderName) {
    config.browseDir = 1;
    fs::create_directories(webroot / "x<y");
    std::string body = Body(Get("/x%3Cy/"));
    EXPECT_NE(body.find("<title>/x&lt;y</title>"), std::string::npos) << body;
    // The subfolder is added only now, so the first listing was that of an empty folder.
    fs::create_directories(webroot / "x<y" / "in");
    body = Body(Get("/x%3Cy/in"));
    // The parent link goes up one level, not to the root, and the decoded "<" has to be encoded
    // again as %3C to work as a link.
    EXPECT_NE(body.find("<pre><A HREF=\"/x%3Cy\">[To Parent Directory]</A><br><br>"), std::string::npos) << body;
}

}  // namespace
