// The control base and the dispatch rows controls need beyond plain values:
// S_FALSE with a value, an output left unset, unsigned 16-bit arguments,
// object safety as each control claims it, and the event names hosts print.
#include <gtest/gtest.h>

#include "platform/com/ClassFactory.h"
#include "platform/com/Control.h"
#include "platform/com/Dispatch.h"

namespace {

using namespace platform::com;

// Puts a small control, Tiny, through what a host does with it: calls by number, safety questions,
// interface queries and event names. Tiny answers names and calls from one static member table and
// passes ControlBase an identity with its class, interface, claimed safety and events. Each
// control is made with new, starts with one reference and goes away through Release. The last test
// needs no control: it checks the registry entries computed from a class record against the keys
// that unregistering removes.
constexpr Guid kClass{0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Guid kInterface{0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EventRow kEvents[] = {{1, "OnFirst"}, {7, "OnSeventh"}};

class Tiny final : public ControlBase {
public:
    // C++ builds the base before the identity member, so the values in identity are set only after
    // ControlBase's constructor has run.
    explicit Tiny(uint32_t safety, SafetyAnswer answer = SafetyAnswer::AsClaimed)
        : ControlBase(identity), identity{kClass, kInterface, safety, kEvents, answer} {}
    HRESULT GetIDOfName(std::string_view name, DISPID* id) override { return FindMemberId<Tiny>(kMembers, name, id); }
    HRESULT Invoke(DISPID id, uint32_t kind, std::span<const Variant> arguments, Variant* result) override {
        return InvokeMemberOf<Tiny>(kMembers, *this, id, kind, arguments, result);
    }

    // One number picks the outcome: -1 fails, 0 gives S_OK and 1 gives S_FALSE. The failing branch
    // carries a text too, so a test can show that Invoke drops it.
    MethodResult<std::string> Partly(int32_t how) {
        if (how < 0) return {E_FAIL, "not shown"};
        return {how ? S_FALSE : S_OK, "value"};
    }
    // Returning nullopt is still a success: the call gives S_OK and an empty result, which differs
    // from a result of 0.
    MaybeOutput<int32_t> Sometimes(int32_t give) {
        if (give) return 5;
        return std::nullopt;
    }
    // The narrow parameter is the point. Arguments are range-checked before the method runs, so
    // 65536 is refused and does not wrap round to 0.
    int32_t Port(uint16_t port) { return port; }
    void Clear() {}

    // The size has to grow with the table: a fifth row without a larger number here does not
    // compile.
    static const DispatchMember<Tiny> kMembers[4];

private:
    // Being private, it keeps a Tiny off the stack and stops callers from deleting one, which
    // leaves Release as the way to end it.
    ~Tiny() override = default;
    // Answers from the same table as Invoke, so a new void method needs no second list.
    bool MethodReturnsNothing(DISPID id) const override { return ReturnsNothing<Tiny>(kMembers, id); }
    ControlIdentity identity;
};

const DispatchMember<Tiny> Tiny::kMembers[4] = {
    MethodRow<&Tiny::Partly>(1, "Partly"),
    MethodRow<&Tiny::Sometimes>(2, "Sometimes"),
    MethodRow<&Tiny::Port>(3, "Port"),
    MethodRow<&Tiny::Clear>(4, "Clear"),
};

// The result is what the caller's variant holds after the call, on failure as well as on success.
struct Case {
    DISPID id;
    Variant argument;
    HRESULT code;
    Variant result;
};

TEST(ComControl, ResultsBeyondPlainValues) {
    Tiny* control = new Tiny(INTERFACESAFE_FOR_UNTRUSTED_CALLER);
    const Case cases[] = {
        {1, Variant::FromLong(0), S_OK, Variant::FromText("value")},
        {1, Variant::FromLong(1), S_FALSE, Variant::FromText("value")},  // done, but not as asked: value kept
        {1, Variant::FromLong(-1), E_FAIL, Variant()},                   // a failure hands out nothing
        {2, Variant::FromLong(1), S_OK, Variant::FromLong(5)},
        {2, Variant::FromLong(0), S_OK, Variant()},                      // the output stays unset
        {3, Variant::FromLong(65535), S_OK, Variant::FromLong(65535)},
        {3, Variant::FromText("80"), S_OK, Variant::FromLong(80)},
        {3, Variant::FromLong(65536), DISP_E_OVERFLOW, Variant::FromText("untouched")},
        {3, Variant::FromLong(-1), DISP_E_OVERFLOW, Variant::FromText("untouched")},
    };
    for (const Case& c : cases) {
        // The preset text tells a cleared result from one never written. When the method itself
        // fails, the result is emptied; when an argument cannot be converted, the method does not
        // run and the text stays.
        Variant result = Variant::FromText("untouched");
        EXPECT_EQ(control->Invoke(c.id, Method, std::span(&c.argument, 1), &result), c.code) << c.id;
        EXPECT_EQ(result, c.result) << c.id;
    }
    control->Release();
}

TEST(ComControl, SafetyIsWhatEachControlClaims) {
    struct Row {
        uint32_t claimed;
        SafetyAnswer answer;
        uint32_t mask, enabled;
        HRESULT result;
    };
    constexpr uint32_t caller = INTERFACESAFE_FOR_UNTRUSTED_CALLER, data = INTERFACESAFE_FOR_UNTRUSTED_DATA;
    constexpr SafetyAnswer claimed = SafetyAnswer::AsClaimed, always = SafetyAnswer::AlwaysOn;
    // In the claimed rows a request fails once it enables a flag outside the claim, such as data
    // when only caller is claimed. In the always rows it fails when a masked flag is missing from
    // enabled, or when the mask holds an unknown flag such as 4.
    static constexpr Row kRows[] = {
        {caller, claimed, caller, caller, S_OK},
        {caller, claimed, data, data, E_FAIL},
        {caller, claimed, caller | data, caller | data, E_FAIL},
        {caller, claimed, caller, 0, S_OK},  // switched off: nothing kept, still claimed
        {caller | data, claimed, caller | data, caller | data, S_OK},
        {caller | data, claimed, data, data, S_OK},
        {caller | data, always, caller | data, caller | data, S_OK},
        {caller | data, always, data, caller | data, S_OK},
        {caller | data, always, caller, 0, E_FAIL},  // an always-safe control cannot be switched off
        {caller | data, always, caller | data, caller, E_FAIL},
        {caller | data, always, 4, 4, E_FAIL},
    };
    for (const Row& row : kRows) {
        // A new control for each row, so options set by one row cannot affect the next.
        Tiny* control = new Tiny(row.claimed, row.answer);
        void* raw = nullptr;
        ASSERT_EQ(control->QueryInterface(IID_IObjectSafety, &raw), S_OK);
        auto* safety = static_cast<IObjectSafety*>(raw);
        uint32_t supported = 0, enabled = 0;
        EXPECT_EQ(safety->GetInterfaceSafetyOptions(kInterface, &supported, &enabled), S_OK);
        EXPECT_EQ(supported, row.claimed);
        // Nothing has been set yet, so the claimed options count as enabled from the start.
        EXPECT_EQ(enabled, row.claimed);
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(kInterface, row.mask, row.enabled), row.result)
            << row.claimed << " " << row.mask << " " << row.enabled;
        // An interface the control lacks: refused either way; only an
        // always-safe control still reports its options.
        supported = enabled = 7;
        EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IClassFactory, &supported, &enabled), E_NOINTERFACE);
        // Both were preset to 7, so a 0 here shows that the refusal cleared them and did not just
        // leave them alone.
        EXPECT_EQ(supported, row.answer == always ? row.claimed : 0u);
        EXPECT_EQ(enabled, supported);
        EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IClassFactory, row.mask, row.mask), E_NOINTERFACE);
        safety->Release();
        control->Release();
    }
}

TEST(ComControl, HostsFindTheConnectionPointAndTheEventNames) {
    Tiny* control = new Tiny(INTERFACESAFE_FOR_UNTRUSTED_CALLER);
    void* raw = nullptr;
    for (const Guid* iid : {&IID_IUnknown, &IID_IDispatch, &kInterface, &IID_IConnectionPoint, &IID_IControlInfo}) {
        ASSERT_EQ(control->QueryInterface(*iid, &raw), S_OK) << iid->ToString();
        // Each successful query adds a reference that has to be given back, or the final count
        // below would not reach 0.
        static_cast<IUnknown*>(raw)->Release();
    }
    EXPECT_EQ(control->QueryInterface(IID_IClassFactory, &raw), E_NOINTERFACE);
    ASSERT_EQ(control->QueryInterface(IID_IControlInfo, &raw), S_OK);
    auto* info = static_cast<IControlInfo*>(raw);
    EXPECT_EQ(info->EventName(7), "OnSeventh");
    // Number 2 lies between the two event rows, 1 and 7; an unknown event gives an empty name, not
    // a neighbour's.
    EXPECT_EQ(info->EventName(2), "");
    // A host may send on a call of a method that gives nothing back.
    EXPECT_TRUE(info->ReturnsNothing(4));
    // Number 99 is not in the table. An unknown member counts as one that gives something back.
    for (const DISPID id : {1, 3, 99}) EXPECT_FALSE(info->ReturnsNothing(id)) << id;
    info->Release();
    // Reaching 0 shows that the queries above left no reference behind.
    EXPECT_EQ(control->Release(), 0u);
}

TEST(ComRegistration, IndependentProgIdAndAppIdAreWrittenAndRemoved) {
    static constexpr Guid kAppId{0x77777777, 0x8888, 0x9999, {1, 2, 3, 4, 5, 6, 7, 8}};
    const ClassRegistration entry{kClass, "Tiny.Control.1", "Tiny Control", "Apartment", 0, nullptr, {}, 0,
                                  false,  "Tiny.Control",   true,           &kAppId};
    const auto values = ClassRegistryValues(entry, "/lib/libtiny.so");
    // An empty name stands for the default value of a key. All three parts must match exactly.
    auto has = [&](const std::string& key, const std::string& name, const std::string& value) {
        for (const RegistryValue& v : values)
            if (v.key == key && v.name == name && v.value == value) return true;
        return false;
    };
    const std::string clsid = "HKCR\\CLSID\\" + kClass.ToString();
    EXPECT_TRUE(has("HKCR\\Tiny.Control\\CurVer", "", "Tiny.Control.1"));
    EXPECT_TRUE(has("HKCR\\Tiny.Control\\CLSID", "", kClass.ToString()));
    EXPECT_TRUE(has(clsid + "\\VersionIndependentProgID", "", "Tiny.Control"));
    EXPECT_TRUE(has(clsid + "\\Programmable", "", ""));
    EXPECT_TRUE(has(clsid, "AppID", kAppId.ToString()));
    // Every key written lies under a key that unregistering removes.
    const auto keys = ClassRegistryKeys(entry);
    for (const RegistryValue& v : values) {
        bool covered = false;
        // The added backslash keeps a sibling from passing as a child: "HKCR\Tiny.Control.1"
        // starts with "HKCR\Tiny.Control" but does not lie under it.
        for (const std::string& key : keys) covered = covered || v.key == key || v.key.starts_with(key + "\\");
        EXPECT_TRUE(covered) << v.key;
    }
}

}  // namespace
