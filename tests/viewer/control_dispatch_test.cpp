// The control as a host drives it: members by name and DISPID, the stored
// properties with their defaults and rules, object safety.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/Variant.h"
#include "viewer/VidornaCtrl.h"

namespace viewer {
namespace {

using namespace platform::com;

// Owns the reference that Create returns and gives it back at the end of the scope, including when
// a failed ASSERT leaves the test early. The helpers below borrow the raw pointer and do not
// release it.
struct ControlRef {
    CVidornaCtrl* control = CVidornaCtrl::Create();
    ~ControlRef() { control->Release(); }
    CVidornaCtrl* operator->() { return control; }
};

DISPID IdOf(CVidornaCtrl* control, std::string_view name) {
    // Starts at -1, the Automation value for an unknown member. The check below is an EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    DISPID id = -1;
    EXPECT_EQ(control->GetIDOfName(name, &id), S_OK) << name;
    return id;
}

// Returns the HRESULT unchecked, unlike Get and Call, so that a test can expect a refusal. A
// caller that ignores it will not notice a failed put.
HRESULT Put(CVidornaCtrl* control, std::string_view name, const Variant& value) {
    return control->Invoke(IdOf(control, name), PropertyPut, std::span(&value, 1), nullptr);
}

Variant Get(CVidornaCtrl* control, std::string_view name) {
    Variant result;
    // Both flags are passed together, as Automation hosts do when the syntax does not tell a
    // property read from a method call.
    EXPECT_EQ(control->Invoke(IdOf(control, name), Method | PropertyGet, {}, &result), S_OK) << name;
    return result;
}

// Expects S_OK, so a test for a refused call has to use Invoke directly. Arguments are listed in
// the order the member takes them, first one first.
Variant Call(CVidornaCtrl* control, std::string_view name, std::vector<Variant> arguments = {}) {
    Variant result;
    EXPECT_EQ(control->Invoke(IdOf(control, name), Method, arguments, &result), S_OK) << name;
    return result;
}

// Reads a fresh control before anything is put. Mute starts at 1 together with volume 0, which the
// volume test below has to undo first.
TEST(ControlDispatch, DefaultsAsAHostReadsThem) {
    ControlRef c;
    const struct { std::string_view name; Variant value; } defaults[] = {
        {"ID", Variant::FromLong(0)},
        {"MediaSource", Variant::FromText("")},
        {"HttpPort", Variant::FromLong(80)},
        {"Resolution", Variant::FromLong(-1)},
        {"Volume", Variant::FromLong(0)},
        {"StretchToFit", Variant::FromLong(0)},
        {"AutoReconnect", Variant::FromLong(0)},
        {"Mute", Variant::FromLong(1)},
        {"MediaType", Variant::FromLong(0)},
        {"VideoStreamID", Variant::FromULong(0)},
        {"RTSPPort", Variant::FromLong(7070)},
        {"Version", Variant::FromText("1.0.0.57: 15, May.")},
        {"NetworkStatus", Variant::FromLong(0)},
        {"AutoReconnectInterval", Variant::FromLong(5)},
        {"EnableBorder", Variant::FromBool(false)},
        {"DeviceType", Variant::FromLong(0)},
        {"QuadDeviceMode", Variant::FromLong(1)},
        {"ConnectTimeOut", Variant::FromLong(5)},
        {"VideoWidth", Variant::FromLong(0)},
    };
    for (const auto& d : defaults) EXPECT_EQ(Get(c.control, d.name), d.value) << d.name;
}

TEST(ControlDispatch, SettersApplyTheirRules) {
    ControlRef c;
    // The rows run in order on one control, so each starts from what the last one left.
    // VideoStreamID takes 1 to 64 and stores one less: 64 gives 63, and 65 then gives 0, which
    // shows that an out-of-range number resets the value instead of keeping the old one.
    const struct { std::string_view name; Variant set; Variant readBack; } cases[] = {
        {"VideoStreamID", Variant::FromULong(1), Variant::FromULong(0)},
        {"VideoStreamID", Variant::FromULong(64), Variant::FromULong(63)},
        {"VideoStreamID", Variant::FromULong(65), Variant::FromULong(0)},
        {"AutoReconnectInterval", Variant::FromLong(0), Variant::FromLong(1)},
        {"AutoReconnectInterval", Variant::FromLong(-5), Variant::FromLong(1)},
        {"AutoReconnectInterval", Variant::FromLong(30), Variant::FromLong(30)},
        {"AutoReconnect", Variant::FromLong(7), Variant::FromLong(1)},
        {"MediaPassword", Variant::FromText("secret"), Variant::FromText("")},
        {"CameraName", Variant::FromText("Gate%20A+North"), Variant::FromText("Gate A North")},
        {"SourceName", Variant::FromText("%E9%96%80"), Variant::FromText("\xE9\x96\x80")},
        {"Resolution", Variant::FromLong(5), Variant::FromLong(-1)},         // read-only in effect
        {"NetworkStatus", Variant::FromLong(2), Variant::FromLong(0)},
        {"Version", Variant::FromText("2"), Variant::FromText("1.0.0.57: 15, May.")},
        {"EnableBorder", Variant::FromLong(0x10000), Variant::FromBool(false)},  // only the low 16 bits count
        {"EnableBorder", Variant::FromLong(5), Variant::FromBool(true)},
        // The host's own kinds convert: a text number for a long.
        {"HttpPort", Variant::FromText("8080"), Variant::FromLong(8080)},
    };
    for (const auto& k : cases) {
        // A put succeeds even when the value is adjusted or dropped, as for Resolution; a host
        // learns of it by reading the property back.
        EXPECT_EQ(Put(c.control, k.name, k.set), S_OK) << k.name;
        EXPECT_EQ(Get(c.control, k.name), k.readBack) << k.name;
    }
    EXPECT_TRUE(c->IsModified());
}

TEST(ControlDispatch, BooleansReadAsAutomationTrue) {
    ControlRef c;
    Put(c.control, "EnableBorder", Variant::FromLong(1));
    int32_t raw = 0;
    ASSERT_EQ(Get(c.control, "EnableBorder").ToLong(raw), S_OK);
    // Automation's true is -1, all bits set, so the 1 that was put does not come back as 1.
    EXPECT_EQ(raw, -1);
}

TEST(ControlDispatch, VolumeZeroRecordsMuteAndQuadBKeepsQuadMode) {
    ControlRef c;
    // Mute is 1 by default, so it is cleared first; otherwise the check below would pass without
    // the volume having done anything.
    Put(c.control, "Mute", Variant::FromLong(0));
    Put(c.control, "Volume", Variant::FromLong(0));
    EXPECT_EQ(Get(c.control, "Mute"), Variant::FromLong(1));

    // Device type 2 changes the quad mode from its default 1 to 0 and then makes a put of 3 have
    // no effect. Back on type 1, the same put is kept.
    Put(c.control, "DeviceType", Variant::FromLong(2));
    EXPECT_EQ(Get(c.control, "QuadDeviceMode"), Variant::FromLong(0));
    Put(c.control, "QuadDeviceMode", Variant::FromLong(3));
    EXPECT_EQ(Get(c.control, "QuadDeviceMode"), Variant::FromLong(0));
    Put(c.control, "DeviceType", Variant::FromLong(1));
    Put(c.control, "QuadDeviceMode", Variant::FromLong(3));
    EXPECT_EQ(Get(c.control, "QuadDeviceMode"), Variant::FromLong(3));
}

TEST(ControlDispatch, NamesMatchWithoutRegardToCaseAndUnknownsFail) {
    ControlRef c;
    DISPID id = 0;
    EXPECT_EQ(c->GetIDOfName("mediasource", &id), S_OK);
    // The numbers are checked as well as the names because a host may call by DISPID alone, as
    // several tests here do.
    EXPECT_EQ(id, 2);
    EXPECT_EQ(c->GetIDOfName("NETWORKSTATUS", &id), S_OK);
    EXPECT_EQ(id, 48);
    EXPECT_EQ(c->GetIDOfName("SetRedRegion", &id), DISP_E_UNKNOWNNAME);
    Variant result;
    const Variant two[] = {Variant::FromLong(1), Variant::FromLong(0)};
    // These numbers have no member behind them. The answer has to be "member not found" even
    // though arguments are supplied.
    for (DISPID missing : {66, 93, 106, 108, 124, 126, 9999})
        EXPECT_EQ(c->Invoke(missing, Method, two, &result), DISP_E_MEMBERNOTFOUND) << missing;
}

TEST(ControlDispatch, ErrorsHostsSee) {
    ControlRef c;
    const Variant value = Variant::FromLong(5);
    EXPECT_EQ(c->Invoke(119, PropertyPut, std::span(&value, 1), nullptr), CTL_E_SETNOTSUPPORTED);
    EXPECT_EQ(c->Invoke(120, PropertyPut, std::span(&value, 1), nullptr), CTL_E_SETNOTSUPPORTED);
    // Text is converted when it holds a number, as "8080" does in the setter test; a word cannot
    // be, and gives a type mismatch.
    EXPECT_EQ(Put(c.control, "HttpPort", Variant::FromText("eighty")), DISP_E_TYPEMISMATCH);
    Variant result;
    // The same method is called with no argument and then with one, so the error is shown to come
    // from the count.
    EXPECT_EQ(c->Invoke(IdOf(c.control, "EnableDecoder"), Method, {}, &result), DISP_E_BADPARAMCOUNT);
    const Variant one = Variant::FromLong(1);
    EXPECT_EQ(c->Invoke(IdOf(c.control, "EnableDecoder"), Method, std::span(&one, 1), &result), S_OK);
    EXPECT_EQ(result, Variant::FromLong(0));  // always 0
}

TEST(ControlDispatch, RequestTextsWithLineBreaksAreRefusedAndKeepTheOldValue) {
    ControlRef c;
    for (std::string_view name : {"MediaSource", "MediaUsername", "URI", "SessionKey"}) {
        // A known value goes in first, so the read at the end can tell a refused put from one that
        // cleared or cut the text.
        ASSERT_EQ(Put(c.control, name, Variant::FromText("good")), S_OK) << name;
        EXPECT_EQ(Put(c.control, name, Variant::FromText("a\r\nX-Injected: 1")), E_INVALIDARG) << name;
        // The explicit length 3 keeps the zero byte and the "b"; built from the bare literal, the
        // string would end after "a".
        EXPECT_EQ(Put(c.control, name, Variant::FromText(std::string("a\0b", 3))), E_INVALIDARG) << name;
        EXPECT_EQ(Get(c.control, name), Variant::FromText("good")) << name;
    }
    // Here the bad text is the second of five arguments and holds just a line feed, which is
    // enough to have the whole call refused.
    std::vector<Variant> cms{Variant::FromLong(1), Variant::FromText("host\nx"), Variant::FromText("u"),
                             Variant::FromText("p"), Variant::FromLong(80)};
    Variant result;
    EXPECT_EQ(c->Invoke(83, Method, cms, &result), E_INVALIDARG);
}

TEST(ControlDispatch, TextRegionsOutsideTheRangeChangeNothing) {
    ControlRef c;
    // Builds the fifteen arguments, of which the tests vary the first (region index), the third
    // (text) and the twelfth (back mode). The ninth to eleventh are the text colour's parts.
    auto region = [](int index, std::string text, int mode) {
        return std::vector<Variant>{
            Variant::FromLong(index), Variant::FromLong(5), Variant::FromText(text), Variant::FromLong(1),
            Variant::FromLong(0), Variant::FromLong(0), Variant::FromText("Verdana"), Variant::FromLong(24),
            Variant::FromLong(255), Variant::FromLong(256 + 10), Variant::FromLong(0), Variant::FromLong(mode),
            Variant::FromLong(0), Variant::FromLong(0), Variant::FromLong(0)};
    };
    // Call expects S_OK, so an index out of range is ignored without an error; the loop below then
    // checks that no region took the text.
    Call(c.control, "SetTextOutToRegion", region(30, "x", 1));
    Call(c.control, "SetTextOutToRegion", region(-1, "x", 1));
    for (const TextRegion& r : c->TextRegions()) EXPECT_TRUE(r.text.empty());

    Call(c.control, "SetTextOutToRegion", region(3, "Lobby+%%HH:%%mm", 7));
    const TextRegion& r = c->TextRegions()[3];
    // The plus sign is decoded to a space, but the percent signs stay because no two hex digits
    // follow them.
    EXPECT_EQ(r.text, "Lobby %%HH:%%mm");
    EXPECT_EQ(r.backMode, 1);            // 7 is stored as transparent
    // The parts 255, 266 and 0 become FF, 0A and 00, since 266 & 0xFF is 10; the first part lands
    // in the highest byte.
    EXPECT_EQ(r.textColour, 0xFF0A00u);  // each colour cut to 8 bits
    EXPECT_EQ(r.position, 5);
    // An empty text is a valid value and clears the region, unlike an index out of range, which
    // leaves the regions as they were.
    Call(c.control, "SetTextOutToRegion", region(3, "", 2));
    EXPECT_TRUE(c->TextRegions()[3].text.empty());
}

TEST(ControlDispatch, ObjectSafetyIsAlwaysOnForBoth) {
    ControlRef c;
    void* raw = nullptr;
    // A successful QueryInterface adds a reference, which the Release at the end of the test gives
    // back.
    ASSERT_EQ(c->QueryInterface(IID_IObjectSafety, &raw), S_OK);
    auto* safety = static_cast<IObjectSafety*>(raw);
    uint32_t supported = 0, enabled = 0;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
    EXPECT_EQ(supported, 3u);
    EXPECT_EQ(enabled, 3u);
    // Zeroed again so that the 3 expected below must have been written by the failing call, which
    // still reports the supported bits.
    supported = enabled = 0;
    EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IClassFactory, &supported, &enabled), E_NOINTERFACE);
    EXPECT_EQ(supported, 3u);
    // A request succeeds when the mask stays within bits 1 and 2 and every masked bit is on. {2,
    // 3} passes because 3 & 2 is 2; {3, 1} fails because 1 & 3 is 1, not 3; {4, 4} fails because
    // bit 4 is not supported.
    const struct { uint32_t mask, enabledOptions; HRESULT result; } cases[] = {
        {3, 3, S_OK}, {1, 1, S_OK}, {2, 3, S_OK}, {1, 0, E_FAIL}, {4, 4, E_FAIL}, {3, 1, E_FAIL},
    };
    for (const auto& k : cases) EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, k.mask, k.enabledOptions), k.result);
    EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IClassFactory, 1, 1), E_NOINTERFACE);
    safety->Release();
}

TEST(ControlDispatch, CommandsThatNeedAPlayerDoNothingWithoutOne) {
    ControlRef c;
    EXPECT_EQ(Call(c.control, "StartAudioTransfer"), Variant::FromBool(false));
    EXPECT_EQ(Get(c.control, "AudioTokenStatus"), Variant::FromLong(0));
    EXPECT_EQ(Call(c.control, "SetDigitalOutput", {Variant::FromLong(1), Variant::FromText("on")}),
              Variant::FromBool(false));
    Variant result;
    // The line break is reported as an invalid argument, although with no player a well-formed
    // text merely gives false.
    const Variant injected[] = {Variant::FromLong(1), Variant::FromText("on\r\nX: 1")};
    EXPECT_EQ(c->Invoke(20, Method, injected, &result), E_INVALIDARG);
    // The volume is stored on the control itself, so it reads back without a player.
    Put(c.control, "Volume", Variant::FromLong(40));
    EXPECT_EQ(Get(c.control, "Volume"), Variant::FromLong(40));
    Put(c.control, "ProductName", Variant::FromText("cms"));
    // From here on the calls just have to return S_OK, which Call checks, with no player to act
    // on.
    Call(c.control, "SetCurrentTime", {Variant::FromULong(1700000000), Variant::FromLong(0)});
    Call(c.control, "Play");
    Call(c.control, "StopAudioTransfer");
}

}  // namespace
}  // namespace viewer
