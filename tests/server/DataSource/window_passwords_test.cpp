// Window passwords handed on in clear are escaped exactly once, and posted
// clear passwords are stored in the stored form.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "server/DataSource/WindowPasswords.h"
#include "platform/registry/PasswordSetting.h"

using namespace wall;

namespace {

// Feeds small window documents to the three password conversions and checks the outcome as a later
// reader would see it. For the clear direction, a password is encoded, put in clear, printed to
// text by this helper and compared, since escaping only shows once the document is written out.
// The other direction starts from a posted clear password and checks its stored form and its
// marker attribute.
std::string Text(const pugi::xml_node& node) {
    std::ostringstream out;
    node.print(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

std::string WindowConfig(const std::string& passwordElement) {
    return "<WindowConfig><Screens><Screen id=\"1\"><Windows><Window id=\"1\"><Connection><HostName>h</HostName>" +
           passwordElement + "<HTTPPort>80</HTTPPort></Connection></Window></Windows></Screen></Screens></WindowConfig>";
}

TEST(WindowPasswords, ClearPasswordsReadBackExactly) {
    // The third sample is itself an entity. Escaped once it is written as &amp;amp; and reads back
    // as &amp;, whereas without escaping it would read back as a bare ampersand.
    for (const std::string& clear : {std::string("plain"), std::string("a&b<c>\"d'e"), std::string("&amp;"), std::string()}) {
        SCOPED_TRACE(clear);
        pugi::xml_document document;
        const std::string stored = platform::EncodePassword(clear);
        ASSERT_TRUE(document.load_string(WindowConfig("<Password encode=\"des-v1\">" + stored + "</Password>").c_str()));
        PutPasswordsInClear(document.child("WindowConfig"));
        const std::string written = Text(document);

        pugi::xml_document reread;
        ASSERT_TRUE(reread.load_string(written.c_str()));
        pugi::xml_node connection =
            reread.child("WindowConfig").child("Screens").child("Screen").child("Windows").child("Window").child("Connection");
        pugi::xml_node password = connection.child("Password");
        EXPECT_EQ(std::string(password.child_value()), clear);
        // The marker has to go along with the encoding, or a reader would take the clear text for
        // encoded text.
        EXPECT_FALSE(password.attribute("encode"));
        // Same place among its siblings.
        EXPECT_STREQ(password.previous_sibling().name(), "HostName");
        EXPECT_STREQ(password.next_sibling().name(), "HTTPPort");

        // mkstemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char path[] = "/tmp/dorivan-passwords-XXXXXX";
        const int fd = ::mkstemp(path);
        // Only the unique name is needed; the stream below opens the file again by path.
        ASSERT_GE(fd, 0);
        ::close(fd);
        std::ofstream(path) << written;
        EXPECT_EQ(std::system(("xmllint --noout " + std::string(path) + " 2>/dev/null").c_str()), 0);
        std::remove(path);
    }
}

TEST(WindowPasswords, OneScreenDocumentToo) {
    pugi::xml_document screen;
    // Here the root is the Screen itself and the password has no encode attribute, yet it is still
    // decoded.
    ASSERT_TRUE(screen.load_string(("<Screen id=\"2\"><Windows><Window id=\"1\"><Connection><Password>" + platform::EncodePassword("x&y") +
                                    "</Password></Connection></Window></Windows></Screen>")
                                       .c_str()));
    PutScreenPasswordsInClear(screen.child("Screen"));
    EXPECT_EQ(Text(screen), "<Screen id=\"2\"><Windows><Window id=\"1\"><Connection><Password>x&amp;y</Password></Connection></Window></Windows></Screen>");
}

TEST(WindowPasswords, ClearPostedPasswordsAreStored) {
    pugi::xml_document document;
    // The parser turns the entity into a plain ampersand, so the password to encode is the four
    // characters p&ss and not the escaped text.
    ASSERT_TRUE(document.load_string(WindowConfig("<Password>p&amp;ss</Password>").c_str()));
    EncodeClearPasswords(document.child("WindowConfig"));
    pugi::xml_node password = document.child("WindowConfig").child("Screens").child("Screen").child("Windows").child("Window").child("Connection").child("Password");
    EXPECT_STREQ(password.attribute("encode").value(), "des-v1");
    EXPECT_EQ(std::string(password.child_value()), platform::EncodePassword("p&ss"));
    EXPECT_EQ(platform::DecodePassword(password.child_value()), "p&ss");
}

}  // namespace
