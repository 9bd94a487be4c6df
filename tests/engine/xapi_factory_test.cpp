// The XCreate table walked row by row: every media type of a row makes the
// class the row names for the version asked (null while that class is not
// built), the table holds exactly the source kinds XCreate knows, and every
// other media type gives null.
#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <typeinfo>

#include "engine/XFactory.h"

using namespace engine;

namespace {

// "CRAWADP" for an engine::CRAWADP, "" for null.
std::string ClassName(CBasADPObject* adapter) {
    if (!adapter) return "";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(typeid(*adapter).name(), nullptr, nullptr, &status), &std::free);
    std::string text = status == 0 && name ? name.get() : typeid(*adapter).name();
    const std::string prefix = "engine::";
    return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

// What the table must say, written apart from it: media type -> class for
// version 1 and for the other versions.
const std::map<int, std::pair<std::string, std::string>> kExpected = {
    {1, {"CTCP10ADP", "CTCP20ADP"}},     {4, {"CTCP10ADP", "CTCP20ADP"}},     {5, {"CTCP10ADP", "CTCP20ADP"}},
    {2, {"CMCST10ADP", "CMCST20ADP"}},   {6, {"CMCST10ADP", "CMCST20ADP"}},   {3, {"CRTPADP", "CRTPADP"}},
    {13, {"CRTPADP", "CRTPADP"}},        {14, {"CRTPADP", "CRTPADP"}},        {7, {"CRAWADP", "CRAWADP"}},
    {10, {"CRTPHTTPADP", "CRTPHTTPADP"}}, {11, {"CRTPHTTPADP", "CRTPHTTPADP"}}, {12, {"CHTTPADP", "CHTTPADP"}},
    {17, {"CHTTPADP", "CHTTPADP"}},      {18, {"CHTTPADP", "CHTTPADP"}},      {23, {"CHTTPADP", "CHTTPADP"}},
    {15, {"CRTPTCPADP", "CRTPTCPADP"}},  {16, {"CRTPTCPADP", "CRTPTCPADP"}},
    {20, {"CHTTPNVRMESSAGE", "CHTTPNVRMESSAGE"}}, {110, {"CHTTPNVRMESSAGE", "CHTTPNVRMESSAGE"}},
    {111, {"CHTTPNVRMESSAGE", "CHTTPNVRMESSAGE"}}, {21, {"CFTPRAWADP", "CFTPRAWADP"}},
    {60, {"CAVIADP", "CAVIADP"}},        {101, {"CCTRLADP", "CCTRLADP"}},     {102, {"CAUDIOCTRLADP", "CAUDIOCTRLADP"}},
    {103, {"CHTTPAUDIOADP", "CHTTPAUDIOADP"}},
};

}  // namespace

TEST(XapiFactory, EveryRowMakesTheClassItNames) {
    std::set<int> listed;
    for (const AdapterKind& kind : AdapterKinds()) {
        for (int type : kind.mediaTypes) {
            if (type == 0) continue;
            EXPECT_TRUE(listed.insert(type).second) << "media type " << type << " in two rows";
            auto expected = kExpected.find(type);
            ASSERT_NE(expected, kExpected.end()) << "media type " << type << " (" << kind.name << ") is no source kind";
            EXPECT_STREQ(kind.version1.className, expected->second.first.c_str()) << type;
            EXPECT_STREQ(kind.otherVersion.className, expected->second.second.c_str()) << type;
            for (int version : {1, 2, 3, 0, -1}) {
                const AdapterConstructor& constructor = version == 1 ? kind.version1 : kind.otherVersion;
                std::unique_ptr<CBasADPObject> adapter(CreateAdapter(version, type, 0));
                EXPECT_EQ(ClassName(adapter.get()), constructor.make ? constructor.className : "")
                    << kind.name << ", media type " << type << ", version " << version;
            }
        }
    }
    EXPECT_EQ(listed.size(), kExpected.size()) << "a source kind is missing from the table";
}

TEST(XapiFactory, TypesOutsideTheTableAndTheRelayFlag) {
    std::set<int> listed;
    for (const AdapterKind& kind : AdapterKinds())
        for (int type : kind.mediaTypes) listed.insert(type);
    for (int type = -2; type <= 300; ++type) {
        if (type != 0 && listed.count(type)) continue;
        for (int version : {1, 2}) EXPECT_EQ(nullptr, CreateAdapter(version, type, 0)) << type;
    }
    EXPECT_EQ(nullptr, CreateAdapter(2, 0x7FFFFFFF, 0));
    EXPECT_EQ(nullptr, CreateAdapter(2, -0x7FFFFFFF - 1, 0));

    // The relay flag wins over any media type; its class is not built yet.
    EXPECT_STREQ(RelayAdapterConstructor().className, "CSEADP");
    for (int type : {5, 7, 23, 101, 8, 0}) {
        std::unique_ptr<CBasADPObject> adapter(CreateAdapter(2, type, 1));
        EXPECT_EQ(ClassName(adapter.get()), RelayAdapterConstructor().make ? "CSEADP" : "") << type;
    }
}
