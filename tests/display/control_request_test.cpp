// The page's requests to the control host, read and answered without a view:
// the JSON reader's bounds and escapes, the key before everything else, each
// op against stand-in controls; the events that wait for the page, bounded
// per control; the page's address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/ControlRequest.h"
#include "display/PageAddress.h"
#include "display/PendingEvents.h"
#include "tests/display/ControlRequestStandIn.h"

namespace {

using display::AnswerControlRequest;
using display::ParseRequestJson;
using display::RequestValue;
using display::testing::StandInHost;

constexpr std::string_view kKey = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr std::string_view kGadget = "6A3D1F40-27C5-4E18-9B62-5D0E8F7C3A91";

std::string Body(std::string_view request, std::string_view key = kKey) {
    return "{\"k\":\"" + std::string(key) + "\",\"r\":" + std::string(request) + "}";
}

// An answer read back: ok, and the value of a member.
struct Answer {
    RequestValue value;
    bool Ok() const { return value.Member("ok") && value.Member("ok")->flag; }
    std::string Error() const { return value.Member("e") ? value.Member("e")->text : ""; }
    double Code() const { return value.Member("c") ? value.Member("c")->number : 0; }
    const RequestValue* operator[](std::string_view name) const { return value.Member(name); }
};

Answer Ask(StandInHost& host, std::string_view request, std::string_view key = kKey) {
    const std::string text = AnswerControlRequest(Body(request, key), kKey, host);
    std::string why;
    auto parsed = ParseRequestJson(text, why);
    EXPECT_TRUE(parsed) << text << ": " << why;
    return {parsed ? std::move(*parsed) : RequestValue{}};
}

std::string Nested(int depth) {
    return std::string(static_cast<size_t>(depth), '[') + "0" + std::string(static_cast<size_t>(depth), ']');
}

TEST(ControlRequest, ReadsWhatTheSerializerWritesAndNothingElse) {
    struct Case {
        std::string text;
        bool good;
    } cases[] = {
        {R"({"a":[1,-2.5e3,0,true,false,null,"x"],"b":{}})", true},
        {" \t\r\n[ ] ", true},
        {"-0", true},
        {"1.5E+2", true},
        {Nested(display::kDeepestRequest), true},
        {Nested(display::kDeepestRequest + 1), false},
        {"", false},
        {"[1,]", false},
        {"[1 2]", false},
        {"{\"a\" 1}", false},
        {"{a:1}", false},
        {"01", false},
        {"1.", false},
        {".5", false},
        {"1e", false},
        {"+1", false},
        {"1e400", false},
        {"NaN", false},
        {"tru", false},
        {"nulls", false},
        {"\"open", false},
        {"\"tab\there\"", false},
        {"\"bad \\x escape\"", false},
        {"\"short \\u12\"", false},
        {"[1] [2]", false},
        {std::string(display::kLargestRequest + 1, ' '), false},
    };
    for (const Case& c : cases) {
        std::string why;
        const auto value = ParseRequestJson(c.text, why);
        EXPECT_EQ(value.has_value(), c.good) << c.text.substr(0, 40) << " " << why;
        if (!c.good) {
            EXPECT_FALSE(why.empty()) << c.text.substr(0, 40);
        }
    }
    // Values in one request are bounded whatever their nesting.
    std::string many = "[";
    for (size_t i = 0; i < display::kMostRequestValues; ++i) many += i ? ",0" : "0";
    many += "]";
    std::string why;
    EXPECT_FALSE(ParseRequestJson(many, why)) << "a list of every value allowed, and itself";
}

TEST(ControlRequest, TextsComeOutAsValidUtf8) {
    struct Case {
        std::string json;
        std::string text;
    } cases[] = {
        {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
        {R"("\u00e9\u76e3")", "\xC3\xA9\xE7\x9B\xA3"},
        {R"("\ud83c\udfa5")", "\xF0\x9F\x8E\xA5"},   // a surrogate pair
        {R"("\ud83c!")", "\xEF\xBF\xBD!"},            // a lone high surrogate
        {R"("\udfa5\ud83c\u0041")", "\xEF\xBF\xBD\xEF\xBF\xBD" "A"},
        {"\"raw \xC3\xA9 and \xFF\"", "raw \xC3\xA9 and \xEF\xBF\xBD"},
        {R"("nul\u0000kept")", std::string("nul\0kept", 8)},
    };
    for (const Case& c : cases) {
        std::string why;
        const auto value = ParseRequestJson(c.json, why);
        ASSERT_TRUE(value) << c.json << " " << why;
        EXPECT_EQ(value->text, c.text) << c.json;
    }
    // As the page's JSON.parse has it, the last of two members of one name counts.
    std::string why;
    const auto value = ParseRequestJson(R"({"op":"get","op":"call"})", why);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->Member("op")->text, "call");
}

TEST(ControlRequest, WithoutThePagesKeyNothingIsDone) {
    StandInHost host;
    const std::string create = R"({"op":"create","c":")" + std::string(kGadget) + R"(","p":[]})";
    for (const std::string& body : {Body(create, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f1"), Body(create, ""),
                                   "{\"r\":" + create + "}", "{\"k\":1,\"r\":" + create + "}",
                                   "{\"K\":\"" + std::string(kKey) + "\",\"r\":" + create + "}"}) {
        const std::string answer = AnswerControlRequest(body, kKey, host);
        EXPECT_NE(answer.find(display::kOnlyTheProgramsPage), std::string::npos) << body << " -> " << answer;
    }
    EXPECT_EQ(host.Count(), 0u);
    // Nor does a host without a key (the program before its page) take any.
    EXPECT_NE(AnswerControlRequest(Body(create, ""), "", host).find(display::kOnlyTheProgramsPage), std::string::npos);
    EXPECT_EQ(host.Count(), 0u);
}

TEST(ControlRequest, ControlsAreMadeDrivenByNameAndReleased) {
    StandInHost host;
    Answer made = Ask(host, R"({"op":"create","c":"{)" + std::string(kGadget) +
                                R"(}","p":[["TitleBarText","Door"],["id","7"],["Missing","x"],[1,2],"odd"]})");
    ASSERT_TRUE(made.Ok()) << made.Error();
    ASSERT_EQ(made["h"]->number, 1);
    ASSERT_NE(host.At(1), nullptr);
    EXPECT_EQ(host.At(1)->title, "Door");
    EXPECT_EQ(host.At(1)->id, 7);

    struct Case {
        const char* request;
        bool ok;
        const char* member;  // what a good answer carries
        std::string value;   // its JSON form, as the reader gives it back
    } cases[] = {
        {R"({"op":"get","h":1,"n":"titlebartext"})", true, "v", "Door"},
        {R"({"op":"get","h":1,"n":"move"})", true, "m", ""},
        {R"({"op":"get","h":1,"n":"Nothing"})", true, "u", ""},
        {R"({"op":"put","h":1,"n":"ID","a":[42]})", true, "", ""},
        {R"({"op":"put","h":1,"n":"ID","a":["not a number"]})", false, "", ""},
        {R"({"op":"put","h":1,"n":"ID","a":[1,2]})", false, "", ""},
        {R"({"op":"put","h":1,"n":"Nothing","a":[1]})", true, "u", ""},
        {R"({"op":"put","h":1,"n":"Rate","a":[2.5]})", true, "", ""},
        {R"({"op":"call","h":1,"n":"Move","a":[3,4000000000,"north"]})", true, "v", ""},
        {R"({"op":"call","h":1,"n":"Move","a":[3,4]})", false, "", ""},
        {R"({"op":"call","h":1,"n":"Echo","a":["\u00e9"]})", true, "v", "\xC3\xA9"},
        {R"({"op":"call","h":1,"n":"Echo","a":["nul\u0000"]})", false, "", ""},
        {R"({"op":"call","h":1,"n":"Echo","a":[[1]]})", false, "", ""},
        {R"({"op":"call","h":1,"n":"Echo","a":[{"x":1}]})", false, "", ""},
        {R"({"op":"call","h":1,"n":"Echo","a":"text"})", false, "", ""},
        {R"({"op":"call","h":1,"n":"Flag","a":[true]})", true, "v", ""},
        {R"({"op":"call","h":1,"n":"Nothing","a":[]})", false, "", ""},
        {R"({"op":"call","h":2,"n":"Echo","a":["x"]})", false, "", ""},
        {R"({"op":"call","h":-1,"n":"Echo","a":["x"]})", false, "", ""},
        {R"({"op":"call","h":"1","n":"Echo","a":["x"]})", false, "", ""},
        {R"({"op":"dance","h":1})", false, "", ""},
        {R"({"op":"create","c":"not a class"})", false, "", ""},
        {R"({"op":"create","c":"11111111-2222-3333-4444-555555555555"})", false, "", ""},
        {R"({"op":"place","l":"nothing"})", false, "", ""},
        {R"([1,2])", false, "", ""},
    };
    for (const Case& c : cases) {
        const Answer answer = Ask(host, c.request);
        EXPECT_EQ(answer.Ok(), c.ok) << c.request << " " << answer.Error();
        if (c.ok && *c.member) {
            ASSERT_NE(answer[c.member], nullptr) << c.request;
            if (!c.value.empty()) {
                EXPECT_EQ(answer[c.member]->text, c.value) << c.request;
            }
        }
        if (!c.ok) {
            EXPECT_FALSE(answer.Error().empty()) << c.request;
        }
    }
    EXPECT_EQ(host.At(1)->id, 42);
    EXPECT_EQ(host.At(1)->rate, 2.5);
    EXPECT_EQ(host.At(1)->calls, std::vector<std::string>({"3,4000000000,north"}));

    // More arguments than any member takes are refused before they are converted.
    std::string many = R"({"op":"call","h":1,"n":"Echo","a":[)";
    for (int i = 0; i <= display::kLargestArgumentCount; ++i) many += i ? ",1" : "1";
    EXPECT_EQ(Ask(host, many + "]}").Code(), platform::com::DISP_E_TYPEMISMATCH);

    // Places: rows with a handle that can name a control, other values as 0.
    const Answer placed = Ask(host, R"({"op":"place","l":[[1,10,20,30,40],["x",1,1,1,1],[-5,1,1,1,1],[1,"a"],"row"]})");
    EXPECT_TRUE(placed.Ok());
    ASSERT_EQ(host.places.size(), 2u);
    EXPECT_EQ(host.places[0].handle, 1u);
    EXPECT_EQ(host.places[0].height, 40);
    EXPECT_EQ(host.places[1].left, 0);

    EXPECT_TRUE(Ask(host, R"({"op":"release","h":1})").Ok());
    EXPECT_EQ(host.Count(), 0u);
    const Answer gone = Ask(host, R"({"op":"get","h":1,"n":"ID"})");
    EXPECT_FALSE(gone.Ok());
    EXPECT_NE(gone.Error().find("released"), std::string::npos);
}

TEST(ControlRequest, PlaceRowsCarryTheVisiblePartsBounded) {
    StandInHost host;
    // Five members: the whole box shows. A sixth list: only those parts, four
    // numbers each (a trailing part short of four is dropped, values that
    // are no numbers are 0). An empty list, or a sixth member that is no
    // list, shows nothing of the box.
    std::string rows = R"([[1,10,20,300,200],[2,10,20,300,200,[10,20,100,50,150,20,160,"x",1,2]],)"
                       R"([3,0,0,50,50,[]],[4,0,0,50,50,"none"])";
    std::string many = ",[5,0,0,800,600,[";
    for (size_t i = 0; i <= display::kMostVisibleRects; ++i) many += (i ? "," : "") + std::to_string(i) + ",0,1,1";
    rows += many + "]]]";
    ASSERT_TRUE(Ask(host, R"({"op":"place","l":)" + rows + "}").Ok());
    ASSERT_EQ(host.places.size(), 5u);
    const auto& p = host.places;
    EXPECT_FALSE(p[0].partly);
    EXPECT_TRUE(p[0].visible.empty());
    EXPECT_TRUE(p[1].partly);
    ASSERT_EQ(p[1].visible.size(), 2u);
    EXPECT_EQ(p[1].visible[0].left, 10);
    EXPECT_EQ(p[1].visible[0].height, 50);
    EXPECT_EQ(p[1].visible[1].left, 150);
    EXPECT_EQ(p[1].visible[1].height, 0);
    EXPECT_TRUE(p[2].partly);
    EXPECT_TRUE(p[2].visible.empty());
    EXPECT_TRUE(p[3].partly);
    EXPECT_TRUE(p[3].visible.empty());
    // Past the bound the rest is left to the page.
    ASSERT_EQ(p[4].visible.size(), display::kMostVisibleRects);
    EXPECT_EQ(p[4].visible.back().left, static_cast<double>(display::kMostVisibleRects - 1));
}

TEST(ControlRequest, ABatchIsAnsweredInOrderWithItsControlsNamedByTheirPlaceInIt) {
    StandInHost host;
    const std::string create = R"({"op":"create","c":")" + std::string(kGadget) + R"(","p":[]})";
    const std::string missing = R"({"op":"create","c":"11111111-2222-3333-4444-555555555555"})";
    // Two controls made and set up; a refused put and a control that could
    // not be made cost only their own requests; the last answer is the read.
    const Answer batch = Ask(host, R"({"op":"batch","l":[)" + create + "," + missing + "," + create + "," +
                                       R"({"op":"put","h":-1,"n":"TitleBarText","a":["Door"]},)"
                                       R"({"op":"put","h":-1,"n":"ID","a":["not a number"]},)"
                                       R"({"op":"put","h":-2,"n":"ID","a":[5]},)"
                                       R"({"op":"put","h":-3,"n":"ID","a":[6]},)"
                                       R"({"op":"put","h":-4,"n":"ID","a":[7]},)"
                                       R"({"op":"put","h":-1,"n":"TitleBarText","a":["Gate"]},)"
                                       R"({"op":"call","h":-3,"n":"Move","a":[1,2,"up"]},)"
                                       R"({"op":"place","l":[[-3,1,2,3,4],[-2,0,0,9,9]]},)"
                                       R"({"op":"get","h":-1,"n":"TitleBarText"}]})");
    ASSERT_TRUE(batch.Ok()) << batch.Error();
    const RequestValue* answers = batch["l"];
    ASSERT_NE(answers, nullptr);
    ASSERT_EQ(answers->items.size(), 12u);
    const bool expected[] = {true, false, true, true, false, false, true, false, true, true, true, true};
    for (size_t i = 0; i < 12; ++i)
        EXPECT_EQ(answers->items[i].Member("ok")->flag, expected[i]) << "answer " << i;
    EXPECT_EQ(answers->items[0].Member("h")->number, 1);
    EXPECT_EQ(answers->items[2].Member("h")->number, 2);
    EXPECT_EQ(answers->items[11].Member("v")->text, "Gate");
    EXPECT_EQ(host.At(1)->title, "Gate");
    EXPECT_EQ(host.At(1)->id, 0);
    EXPECT_EQ(host.At(2)->id, 6);
    EXPECT_EQ(host.At(2)->calls, std::vector<std::string>({"1,2,up"}));
    // The place row of the control that was not made is dropped.
    ASSERT_EQ(host.places.size(), 1u);
    EXPECT_EQ(host.places[0].handle, 2u);

    // A control's place in a batch means nothing outside it, and a release
    // in the same batch as its create lets go of it.
    EXPECT_FALSE(Ask(host, R"({"op":"get","h":-1,"n":"ID"})").Ok());
    ASSERT_TRUE(Ask(host, R"({"op":"batch","l":[)" + create + R"(,{"op":"release","h":-1}]})").Ok());
    EXPECT_EQ(host.Count(), 2u);

    // Not a batch within a batch, nor an empty one, nor more than the bound.
    const Answer nested = Ask(host, R"({"op":"batch","l":[{"op":"batch","l":[)" + create + "]}]}");
    ASSERT_TRUE(nested.Ok());
    EXPECT_FALSE(nested["l"]->items[0].Member("ok")->flag);
    EXPECT_EQ(host.Count(), 2u);
    std::string many = R"({"op":"batch","l":[)";
    for (size_t i = 0; i <= display::kMostBatched; ++i) many += (i ? "," : "") + std::string(R"({"op":"get","h":1})");
    for (const std::string& refused : {std::string(R"({"op":"batch","l":[]})"), std::string(R"({"op":"batch"})"),
                                       many + "]}"})
        EXPECT_FALSE(Ask(host, refused).Ok()) << refused.substr(0, 40);
}

TEST(ControlRequest, ACommandCallIsLetThroughOnlyWhenTheProgramAwaitsIt) {
    StandInHost host;
    host.awaited = 7;
    EXPECT_TRUE(Ask(host, R"({"op":"display","s":7})").Ok());
    const Answer refused = Ask(host, R"({"op":"display","s":6})");
    EXPECT_FALSE(refused.Ok());
    EXPECT_NE(refused.Error().find("given up"), std::string::npos) << refused.Error();
    // The largest serial the page's numbers hold exactly still reaches the host.
    host.awaited = 9007199254740992ull;
    EXPECT_TRUE(Ask(host, R"({"op":"display","s":9007199254740992})").Ok());
    EXPECT_EQ(host.delivering, (std::vector<uint64_t>{7, 6, 9007199254740992ull}));
    // A serial that is no whole number in that range, or none, is not asked about.
    for (const char* request : {R"({"op":"display"})", R"({"op":"display","s":"7"})", R"({"op":"display","s":-1})",
                                R"({"op":"display","s":7.5})", R"({"op":"display","s":1e300})",
                                R"({"op":"display","s":null})"}) {
        const Answer answer = Ask(host, request);
        EXPECT_FALSE(answer.Ok()) << request;
        EXPECT_NE(answer.Error().find("not a control request"), std::string::npos) << request;
    }
    // Nor without the page's key.
    EXPECT_FALSE(Ask(host, R"({"op":"display","s":7})", "").Ok());
    EXPECT_EQ(host.delivering.size(), 3u);
}

TEST(PendingEvents, EachControlKeepsItsNewestInFiringOrder) {
    display::CPendingEvents<int> pending(3);
    EXPECT_EQ(pending.Push(1, 10), 0u);
    EXPECT_EQ(pending.Push(2, 20), 0u);
    EXPECT_EQ(pending.Push(1, 11), 0u);
    EXPECT_EQ(pending.Push(1, 12), 0u);
    EXPECT_EQ(pending.Push(1, 13), 1u);  // control 1's oldest goes, not control 2's
    EXPECT_EQ(pending.Push(2, 21), 0u);
    using Events = std::vector<std::pair<uint32_t, int>>;
    EXPECT_EQ(pending.TakeAll(), (Events{{2, 20}, {1, 11}, {1, 12}, {1, 13}, {2, 21}}));
    EXPECT_TRUE(pending.Empty());

    // A hung page: however many fire, what waits stays bounded.
    for (int i = 0; i < 100000; ++i) pending.Push(static_cast<uint32_t>(i % 2), i);
    EXPECT_EQ(pending.Size(), 6u);
    EXPECT_EQ(pending.TakeAll(), (Events{{0, 99994}, {1, 99995}, {0, 99996}, {1, 99997}, {0, 99998}, {1, 99999}}));

    // A control that goes takes its events along.
    pending.Push(1, 1);
    pending.Push(2, 2);
    pending.Push(1, 3);
    pending.Forget(1);
    EXPECT_EQ(pending.TakeAll(), (Events{{2, 2}}));
    pending.Push(1, 4);
    pending.Clear();
    EXPECT_TRUE(pending.Empty());
}

TEST(PageAddress, ThePageIsKnownWhateverItsFragment) {
    const std::string page = display::ProgramPageAddress("file:///opt/wall*1/webroot//Vantrel//");
    EXPECT_EQ(page, "file:///opt/wall%2A1/webroot//Vantrel//");
    struct Case {
        std::string shown;
        bool own;
    } cases[] = {
        {page, true},
        {page + "#top", true},
        {page + "#", true},
        {page + "?view=2", false},
        {page + "index.html", false},
        {"file:///opt/wall%2A1/webroot//Vantrel/", false},
        {"http://127.0.0.1:8080/", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(display::IsProgramPage(c.shown, page), c.own) << c.shown;
    EXPECT_FALSE(display::IsProgramPage("", ""));
    // In place, a local page may also change its query.
    for (const Case& c : cases)
        EXPECT_EQ(display::IsProgramPageInPlace(c.shown, page), c.own || c.shown == page + "?view=2") << c.shown;
    EXPECT_FALSE(display::IsProgramPageInPlace("", ""));
}

}  // namespace
