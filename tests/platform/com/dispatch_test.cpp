// The automation layer: dispatch tables driven by name and by DISPID with the
// conversions hosts rely on, event sinks that unadvise while firing, class
// factories and the unload count, identifiers and registration entries.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Events.h"
#include "tests/support/TestFolder.h"

namespace {

using namespace platform::com;

// A control with a few members of each shape.
struct Gadget {
    int32_t id = 0;
    std::string source;
    // Move and Reset add a line here, so a test can see which converted values reached the method
    // and not only what came back.
    std::vector<std::string> calls;

    int32_t GetID() { return id; }
    void SetID(int32_t value) { id = value; }
    std::string GetSource() { return source; }
    void SetSource(const std::string& value) { source = value; }
    int32_t GetWidth() { return 704; }
    // Each parameter has a different type, so one call exercises four conversions. The float is
    // printed by std::to_string with six decimals, hence "2.000000" in the expected text.
    int32_t Move(int32_t x, uint32_t y, float rate, const std::string& name) {
        calls.push_back(std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(rate) + "," + name);
        return x + static_cast<int32_t>(y);
    }
    void Reset() { calls.push_back("reset"); }
    // The 16-bit parameter gives the tests a narrow range to overflow: 40000 is more than 32767.
    bool Flag(int16_t value) { return value == 1; }
};

// Fills the write slot of a read-only property, so that writing to it reports "set not supported"
// and not a missing member.
HRESULT RefuseSet(Gadget&, std::span<const Variant>, Variant*) { return CTL_E_SETNOTSUPPORTED; }

// Rows need not be sorted by number: 119 stands before 20. The second row carries an alias, so two
// names lead to the same DISPID.
constexpr DispatchMember<Gadget> kGadgetMembers[] = {
    Property<&Gadget::GetID, &Gadget::SetID>(1, "ID"),
    Property<&Gadget::GetSource, &Gadget::SetSource>(2, "MediaSource", "Source"),
    ReadOnlyProperty<&Gadget::GetWidth>(119, "VideoWidth", &RefuseSet),
    MethodRow<&Gadget::Move>(20, "Move"),
    MethodRow<&Gadget::Reset>(21, "Reset"),
    MethodRow<&Gadget::Flag>(22, "Flag"),
};
// The table is constexpr, so this check runs while compiling and a bad row stops the build.
static_assert(MembersAreDistinct(kGadgetMembers));

// Arguments go in the order in which the method declares them. The result may be left out, as the
// property writes below do.
HRESULT Call(Gadget& g, DISPID id, uint32_t kind, std::vector<Variant> args, Variant* result = nullptr) {
    return InvokeMemberOf<Gadget>(kGadgetMembers, g, id, kind, args, result);
}

TEST(ComDispatch, NamesResolveWithoutRegardToCaseAndByAlias) {
    struct Case {
        const char* name;
        HRESULT expected;
        DISPID id;
    } cases[] = {
        {"ID", S_OK, 1},           {"id", S_OK, 1},       {"MEDIASOURCE", S_OK, 2}, {"source", S_OK, 2},
        {"videowidth", S_OK, 119}, {"Move", S_OK, 20},    {"Mov", DISP_E_UNKNOWNNAME, 0},
        {"", DISP_E_UNKNOWNNAME, 0},
    };
    for (const Case& c : cases) {
        DISPID id = 0;
        // The whole name has to match: "Mov" is refused although "Move" exists.
        EXPECT_EQ(FindMemberId<Gadget>(kGadgetMembers, c.name, &id), c.expected) << c.name;
        if (c.expected == S_OK) {
            EXPECT_EQ(id, c.id) << c.name;
        }
    }
    // The name is a valid one, so the null output alone causes the refusal.
    EXPECT_EQ(FindMemberId<Gadget>(kGadgetMembers, "ID", nullptr), E_POINTER);
}

TEST(ComDispatch, MethodsThatGiveNothingBackAreKnownByTheirTable) {
    EXPECT_TRUE(ReturnsNothing<Gadget>(kGadgetMembers, 21));  // void Reset()
    // Covers properties, methods with a result and the number 99, which is not in the table; all
    // of them answer false.
    for (const DISPID id : {1, 2, 20, 22, 99}) EXPECT_FALSE(ReturnsNothing<Gadget>(kGadgetMembers, id)) << id;
}

TEST(ComDispatch, PropertiesAndMethodsConvertTheirArguments) {
    Gadget g;
    Variant result;
    // The spaces around the number are accepted, and the text arrives in the setter as the integer
    // 42.
    ASSERT_EQ(Call(g, 1, PropertyPut, {Variant::FromText(" 42 ")}), S_OK);
    ASSERT_EQ(Call(g, 1, PropertyGet, {}, &result), S_OK);
    EXPECT_EQ(result, Variant::FromLong(42));
    // Script engines ask for a property with Method | PropertyGet.
    ASSERT_EQ(Call(g, 1, Method | PropertyGet, {}, &result), S_OK);
    EXPECT_EQ(result.Long(), 42);
    // The conversion works the other way too: the number becomes text because the setter takes a
    // string.
    ASSERT_EQ(Call(g, 2, PropertyPut, {Variant::FromLong(-7)}), S_OK);
    EXPECT_EQ(g.source, "-7");

    ASSERT_EQ(Call(g, 20, Method, {Variant::FromDouble(2.5), Variant::FromText("3"), Variant::FromLong(2),
                                   Variant::FromText("cam")},
                   &result),
              S_OK);
    EXPECT_EQ(result.Long(), 5);  // 2.5 rounds to even: 2
    EXPECT_EQ(g.calls.back(), "2,3,2.000000,cam");
    ASSERT_EQ(Call(g, 22, Method, {Variant::FromShort(1)}, &result), S_OK);
    EXPECT_EQ(result, Variant::FromBool(true));
    EXPECT_EQ(result.Long(), -1);  // the automation true
    // The result still holds true from the call before, so an empty variant afterwards shows that
    // a void method clears it.
    ASSERT_EQ(Call(g, 21, Method, {}, &result), S_OK);
    EXPECT_TRUE(result.IsEmpty());
}

TEST(ComDispatch, RefusalsCarryTheUsualCodes) {
    Gadget g;
    Variant result;
    // Text that is no number is a type mismatch; a number too large for the parameter is an
    // overflow, as 3e10 is for 32 bits.
    struct Case {
        DISPID id;
        uint32_t kind;
        std::vector<Variant> args;
        HRESULT expected;
    } cases[] = {
        {66, Method, {}, DISP_E_MEMBERNOTFOUND},                          // not in the table
        {119, PropertyPut, {Variant::FromLong(5)}, CTL_E_SETNOTSUPPORTED},  // read-only
        {20, PropertyPut, {Variant::FromLong(5)}, DISP_E_MEMBERNOTFOUND},   // a method is not writable
        {21, PropertyGet, {}, DISP_E_MEMBERNOTFOUND},                       // nor readable
        {20, Method, {Variant::FromLong(1)}, DISP_E_BADPARAMCOUNT},
        {1, PropertyGet, {Variant::FromLong(1)}, DISP_E_BADPARAMCOUNT},
        {1, PropertyPut, {}, DISP_E_BADPARAMCOUNT},
        {1, PropertyPut, {Variant::FromText("twelve")}, DISP_E_TYPEMISMATCH},
        {1, PropertyPut, {Variant::FromDouble(3e10)}, DISP_E_OVERFLOW},
        {22, Method, {Variant::FromLong(40000)}, DISP_E_OVERFLOW},  // a short
    };
    // All rows share one gadget, so a refused write that still reached the setter would show in
    // the id checked afterwards.
    for (const Case& c : cases) EXPECT_EQ(Call(g, c.id, c.kind, c.args, &result), c.expected) << c.id;
    EXPECT_EQ(g.id, 0);  // nothing half-applied
}

TEST(ComVariant, ConversionsFollowAutomationRules) {
    int32_t l = 0;
    uint32_t u = 0;
    int16_t s = 0;
    bool b = false;
    std::string t;
    // Halves go to the even neighbour: -2.5 becomes -2 and 3.5 becomes 4. Cutting off the fraction
    // would give 3 for the second.
    EXPECT_EQ(Variant::FromDouble(-2.5).ToLong(l), S_OK);
    EXPECT_EQ(l, -2);
    EXPECT_EQ(Variant::FromDouble(3.5).ToLong(l), S_OK);
    EXPECT_EQ(l, 4);
    // An empty variant converts to 0 without an error; the 4 left in l from the line before shows
    // that it was overwritten.
    EXPECT_EQ(Variant().ToLong(l), S_OK);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(Variant::FromText("0x10").ToLong(l), DISP_E_TYPEMISMATCH);
    // The text must be a number to its end; leading digits are not enough. The hexadecimal form
    // above is refused as well.
    EXPECT_EQ(Variant::FromText("12abc").ToLong(l), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(Variant::FromDouble(NAN).ToLong(l), DISP_E_OVERFLOW);
    // Between signed and unsigned 32-bit values the bits are kept, so -1 and 0xFFFFFFFF turn into
    // each other. Narrowing to 16 bits is range-checked instead.
    EXPECT_EQ(Variant::FromLong(-1).ToULong(u), S_OK);
    EXPECT_EQ(u, 0xFFFFFFFFu);
    EXPECT_EQ(Variant::FromULong(0xFFFFFFFFu).ToLong(l), S_OK);
    EXPECT_EQ(l, -1);
    // One below the smallest short, -32768.
    EXPECT_EQ(Variant::FromText("-32769").ToShort(s), DISP_E_OVERFLOW);
    EXPECT_EQ(Variant::FromText("TRUE").ToBool(b), S_OK);
    EXPECT_TRUE(b);
    // True has all bits set in automation, so as a number it is -1 and not 1.
    EXPECT_EQ(Variant::FromBool(true).ToLong(l), S_OK);
    EXPECT_EQ(l, -1);
    EXPECT_EQ(Variant::FromBool(false).ToText(t), S_OK);
    EXPECT_EQ(t, "False");
    EXPECT_EQ(Variant::FromFloat(0.5f).ToText(t), S_OK);
    EXPECT_EQ(t, "0.5");
}

// A host's event sink that records what it hears and may unadvise itself.
class RecordingSink final : public IDispatch {
public:
    // One line for each event: its number and then the arguments as text, so event 1 with 7 and 1
    // reads "1 7 1".
    std::vector<std::string> heard;
    // Not owned. It has to point at a living EventSinks while leaveOnFirstEvent is set, because
    // Invoke calls back into it.
    EventSinks* source = nullptr;
    uint32_t cookie = 0;
    bool leaveOnFirstEvent = false;
    // Starts at 1 for the test itself, so a value of 2 means that the event source holds a
    // reference.
    uint32_t references = 1;

    // Refuses every interface, yet Advise accepts this sink, so Advise does not depend on an
    // answer from here.
    HRESULT QueryInterface(const Guid&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++references; }
    // Only counts and never deletes: the sinks are local variables, and the test reads their
    // counts after the source is gone.
    uint32_t Release() override { return --references; }  // owned by the test
    HRESULT GetIDOfName(std::string_view, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID id, uint32_t, std::span<const Variant> arguments, Variant*) override {
        std::string line = std::to_string(id);
        for (const Variant& a : arguments) {
            std::string text;
            a.ToText(text);
            line += " " + text;
        }
        heard.push_back(line);
        // Runs while Fire is still going through its sinks, and gives up the source's reference to
        // the very object being called. The event is recorded first, so the one that triggers
        // leaving is still heard.
        if (leaveOnFirstEvent && source) source->Unadvise(cookie);
        return S_OK;
    }
};

TEST(ComVariant, JsonShowsEachKindAsItsJsonValue) {
    struct Row {
        Variant value;
        const char* json;
    };
    const Row rows[] = {
        {Variant(), "null"},
        {Variant::FromBool(true), "true"},
        {Variant::FromLong(-7), "-7"},
        {Variant::FromULong(4294967295u), "4294967295"},
        {Variant::FromDouble(0.5), "0.5"},
        {Variant::FromDouble(std::nan("")), "null"},  // JSON has no NaN
        {Variant::FromText("a\"b\n"), "\"a\\\"b\\u000a\""},
    };
    for (const Row& row : rows) EXPECT_EQ(JsonOf(row.value), row.json) << row.json;
}

TEST(ComEvents, EverySinkHearsAndMayLeaveWhileFiring) {
    // Declared outside the inner block so that they outlive the event source, which releases the
    // remaining sink when it is destroyed.
    RecordingSink first, second;
    {
        EventSinks sinks;
        ASSERT_EQ(sinks.Advise(&first, &first.cookie), S_OK);
        ASSERT_EQ(sinks.Advise(&second, &second.cookie), S_OK);
        EXPECT_NE(first.cookie, second.cookie);
        EXPECT_EQ(first.references, 2u);
        first.source = &sinks;
        first.leaveOnFirstEvent = true;
        Variant args[] = {Variant::FromLong(7), Variant::FromLong(1)};
        // The first sink leaves during this event, and the second must still hear it in the same
        // round.
        sinks.Fire(1, args);
        // Sends only the first of the two arguments, which gives "14 7" for the one sink still
        // listening.
        sinks.Fire(14, std::span<const Variant>(args, 1));
        EXPECT_EQ(first.heard, (std::vector<std::string>{"1 7 1"}));
        EXPECT_EQ(second.heard, (std::vector<std::string>{"1 7 1", "14 7"}));
        EXPECT_EQ(first.references, 1u);
        // The cookie was used up when the sink left, so a second Unadvise is refused and drops no
        // further reference.
        EXPECT_EQ(sinks.Unadvise(first.cookie), E_INVALIDARG);
        EXPECT_EQ(sinks.Advise(nullptr, &first.cookie), E_POINTER);
    }
    EXPECT_EQ(second.references, 1u);  // released with the source
}

// The smallest object a factory can make.
class Thing final : public IDispatch {
public:
    // Counts living objects across the whole program, so the factory test can tell a leak from a
    // proper release.
    static inline int alive = 0;
    uint32_t references = 1;
    Thing() { ++alive; }
    ~Thing() { --alive; }
    // A successful query adds a reference for the caller; a refusal sets the output to null and
    // leaves the count alone.
    HRESULT QueryInterface(const Guid& iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            AddRef();
            *object = static_cast<IDispatch*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++references; }
    uint32_t Release() override {
        // While references remain, the new count is returned. After the delete no member may be
        // touched, so the last call returns a plain 0.
        if (--references) return references;
        delete this;
        return 0;
    }
    HRESULT GetIDOfName(std::string_view, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID, uint32_t, std::span<const Variant>, Variant*) override { return S_OK; }
};

// Both identifiers must stay above kClasses: within one file, globals are initialised in the order
// of their definition, and the table below uses them.
const Guid kThingClass = *Guid::Parse("{B7F1C3A2-5E49-4D82-9C06-3A8E1D7B42F5}");
const Guid kTypeLibrary = *Guid::Parse("6a3d1f40-27c5-4e18-9b62-5d0e8f7c3a91");

// Pairs the function that makes the object with its registration record. The status value 0x20191
// is 131473 in decimal, the form in which the registration test finds it.
const ClassObjectRow kClasses[] = {
    {kThingClass, [] { return static_cast<IUnknown*>(new Thing); },
     {kThingClass, "Gadget.Thing.1", "Thing Control", "Apartment", 0x20191, &kTypeLibrary, "1.0", 1, true}},
};

TEST(ComClassFactory, MakesObjectsAndCountsWhatKeepsTheModuleLoaded) {
    ModuleLocks locks;
    void* object = nullptr;
    // The type library's identifier is well formed but names no class in the table.
    EXPECT_EQ(GetClassObject(kClasses, locks, kTypeLibrary, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(GetClassObject(kClasses, locks, kThingClass, IID_IClassFactory, &object), S_OK);
    auto* factory = static_cast<IClassFactory*>(object);
    // The factory alone is enough to keep the module loaded, before any object has been made.
    EXPECT_FALSE(locks.CanUnload());

    void* made = nullptr;
    // Any outer object that is not null means aggregation, which is refused. The factory serves
    // here just as a handy pointer.
    EXPECT_EQ(factory->CreateInstance(factory, IID_IDispatch, &made), CLASS_E_NOAGGREGATION);
    // Only a Thing can refuse this interface, so one has to be made and then released again on the
    // way out.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &made), E_NOINTERFACE);
    EXPECT_EQ(Thing::alive, 0);  // the refused object did not leak
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &made), S_OK);
    EXPECT_EQ(Thing::alive, 1);
    // The new object reaches the caller with exactly one reference, so a single Release ends it.
    static_cast<IDispatch*>(made)->Release();
    EXPECT_EQ(Thing::alive, 0);

    // A lock outlives the factory it came through.
    factory->LockServer(true);
    factory->Release();
    EXPECT_FALSE(locks.CanUnload());
    // The first factory is gone, so this one is new. Locks are counted in the shared ModuleLocks,
    // which lets one factory undo a lock taken through another.
    ASSERT_EQ(GetClassObject(kClasses, locks, kThingClass, IID_IUnknown, &object), S_OK);
    factory = static_cast<IClassFactory*>(object);
    factory->LockServer(false);
    factory->Release();
    EXPECT_TRUE(locks.CanUnload());
}

TEST(ComRegistration, ClassAndTypeLibraryEntriesAreWrittenAndRemoved) {
    testing_support::TestFolder folder;
    // The registry is a file inside the test's own folder, so writing and removing keys touches
    // nothing outside it.
    platform::Registry registry(folder.path + "/registry.xml");
    const std::string library = "/opt/dorivan/lib/libvidorna.so";
    auto values = ClassRegistryValues(kClasses[0].registration, library);
    auto typeLibrary = TypeLibraryRegistryValues(kTypeLibrary, "1.0", "VidornaLib", library);
    // Class and type library entries come as separate lists and are joined so that one call writes
    // both.
    values.insert(values.end(), typeLibrary.begin(), typeLibrary.end());
    ASSERT_TRUE(WriteRegistryValues(registry, values));

    const std::string key = "HKCR\\CLSID\\{B7F1C3A2-5E49-4D82-9C06-3A8E1D7B42F5}";
    EXPECT_EQ(registry.ReadString(key + "\\InprocServer32", ""), library);
    EXPECT_EQ(registry.ReadString(key + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(registry.ReadString(key + "\\MiscStatus\\1", ""), "131473");
    // The identifier was given in lower case without braces; the registry holds the form that
    // ToString makes, in upper case with braces.
    EXPECT_EQ(registry.ReadString(key + "\\TypeLib", ""), "{6A3D1F40-27C5-4E18-9B62-5D0E8F7C3A91}");
    EXPECT_EQ(registry.ReadString("HKCR\\Gadget.Thing.1\\CLSID", ""), kThingClass.ToString());
    EXPECT_EQ(registry.ReadString(TypeLibraryRegistryKey(kTypeLibrary, "1.0"), ""), "VidornaLib");

    auto keys = ClassRegistryKeys(kClasses[0].registration);
    // The type library has its own key outside the class entries, so it is added to the list by
    // hand.
    keys.push_back(TypeLibraryRegistryKey(kTypeLibrary, "1.0"));
    ASSERT_TRUE(RemoveRegistryKeys(registry, keys));
    EXPECT_FALSE(registry.HasKey(key));
    // The name entry is a separate tree next to CLSID, so removing the class key alone would leave
    // it behind.
    EXPECT_FALSE(registry.HasKey("HKCR\\Gadget.Thing.1"));
    EXPECT_FALSE(registry.ReadString(TypeLibraryRegistryKey(kTypeLibrary, "1.0"), ""));
    EXPECT_TRUE(RemoveRegistryKeys(registry, keys));  // already gone is not a failure
}

TEST(ComGuid, TextFormsRoundTripAndGarbageIsRefused) {
    // Braces and letter case make no difference when parsing; both texts give the same braced,
    // upper-case form.
    for (const char* text : {"{2C84E7B5-9A13-4F6D-8E20-71B5C9D3F408}", "2c84e7b5-9a13-4f6d-8e20-71b5c9d3f408"}) {
        auto id = Guid::Parse(text);
        ASSERT_TRUE(id) << text;
        EXPECT_EQ(id->ToString(), "{2C84E7B5-9A13-4F6D-8E20-71B5C9D3F408}");
    }
    // In order: no text, one digit short, a letter that is not hexadecimal, a plus where a dash
    // belongs, and a closing brace without an opening one.
    for (const char* bad : {"", "{2C84E7B5-9A13-4F6D-8E20-71B5C9D3F40}", "{2C84E7B5-9A13-4F6D-8E20-71B5C9D3F40G}",
                            "2C84E7B5+9A13-4F6D-8E20-71B5C9D3F408", "{2C84E7B5-9A13-4F6D-8E20-71B5C9D3F408"})
        EXPECT_FALSE(Guid::Parse(bad)) << bad;
    EXPECT_EQ(IID_IDispatch.ToString(), "{00020400-0000-0000-C000-000000000046}");
}

}  // namespace
