// Player notices reaching the page: posted from the player's threads,
// fired as events on the control's window thread, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/LocalTime.h"
#include "platform/window/Window.h"
#include "platform/com/Events.h"
#include "tests/support/EventRecorder.h"
#include "platform/com/Control.h"
#include "viewer/ControlEvents.h"
#include "viewer/ControlWindow.h"
#include "viewer/VidornaCtrl.h"

namespace viewer {
namespace {

using namespace platform::com;
using viewer_testing::EventRecorder;

// Drives a control through its COM-style interfaces and checks what a connected sink hears. The
// fixture advises a recorder on the control's connection point, sets properties and calls methods
// by name through Invoke, and raises notices on a second thread. That thread is joined before
// messages are pumped, so events are delivered on the test's thread and the recorder is read after
// delivery. The tests below the fixture's cover the event table, the names a host can read, the
// full-screen window and the picture listener; where they need a control, they create and release
// their own.
class ControlEvents : public testing::Test {
protected:
    void SetUp() override {
        // Create hands over one reference and QueryInterface adds another for point; TearDown
        // gives both back.
        control = CVidornaCtrl::Create();
        void* raw = nullptr;
        ASSERT_EQ(control->QueryInterface(IID_IConnectionPoint, &raw), S_OK);
        // A void pointer carries no type, so the cast must name exactly the interface that was
        // asked for above.
        point = static_cast<IConnectionPoint*>(raw);
        ASSERT_EQ(point->Advise(&recorder, &cookie), S_OK);
    }
    void TearDown() override {
        // The connection is ended first: Unadvise needs point alive, and the control must not keep
        // a sink whose recorder dies with the fixture.
        point->Unadvise(cookie);
        point->Release();
        control->Release();
    }
    void Set(std::string_view name, Variant value) {
        DISPID id = 0;
        ASSERT_EQ(control->GetIDOfName(name, &id), S_OK);
        // value is this helper's own copy, so its address serves as a one-element argument list
        // for the length of the call. A put yields nothing, hence the null result.
        ASSERT_EQ(control->Invoke(id, PropertyPut, std::span(&value, 1), nullptr), S_OK);
    }
    void Call(std::string_view name, std::vector<Variant> arguments = {}) {
        DISPID id = 0;
        // A failing ASSERT leaves only this helper: the test is marked failed, but the caller goes
        // on with its next line.
        ASSERT_EQ(control->GetIDOfName(name, &id), S_OK);
        Variant result;
        ASSERT_EQ(control->Invoke(id, Method, arguments, &result), S_OK);
    }
    // Runs the notices on another thread, as the player does, then serves
    // the window's messages here.
    template <class F>
    void FromPlayerThread(F notices) {
        // The lambda borrows notices by reference, which holds because join comes before the
        // return. The join also puts every notice ahead of the pump, so none can arrive after the
        // caller starts checking.
        std::thread player([&] { notices(*control); });
        player.join();
        platform::PumpMessages();
    }
    // Gives the ids in arrival order, so one comparison checks kind, order and number of events
    // together.
    std::vector<DISPID> Ids() const {
        std::vector<DISPID> ids;
        for (const auto& e : recorder.events) ids.push_back(e.id);
        return ids;
    }

    CVidornaCtrl* control = nullptr;
    IConnectionPoint* point = nullptr;
    EventRecorder recorder;
    uint32_t cookie = 0;
};

TEST_F(ControlEvents, NoticesFireInOrderOnTheWindowThread) {
    Set("ID", Variant::FromLong(7));
    // A time code fires only with this switch on and a connection made, so both this call and
    // ConnectResult have to come before TimeCode.
    Call("EnableTimeCodeEvent", {Variant::FromLong(1)});
    Call("ShowLocalTime", {Variant::FromLong(1)});
    const int64_t seconds = 1767225600 + 3723;  // 2026-01-01 01:02:03 UTC
    FromPlayerThread([&](CVidornaCtrl& c) {
        c.ConnectResult(true, 1);
        c.DigitalInputChanged(1, 0);
        c.TimeCode(seconds, 250, 0, 0);
        // Bit 0 is set in both masks, 0x01 and 0x0F, so the loss and the recovery both concern
        // this control.
        c.VideoLost(0x01);
        c.VideoRecovered(0x0F);
        c.DigitalInputChanged(0, 1);
    });
    ASSERT_EQ(Ids(), (std::vector<DISPID>{kOnConnect, kOnDIEventEx, kOnTimeCode, kOnVideoLoss, kOnVideoRecovery,
                                          kOnDIEventEx}));
    // The notices were raised on the player thread, so an event fired directly from there would
    // carry the wrong thread id.
    for (const auto& e : recorder.events) EXPECT_EQ(e.thread, std::this_thread::get_id());
    const auto& events = recorder.events;
    // The ID and the success flag arrive as two arguments.
    EXPECT_EQ(events[0].arguments, (std::vector<Variant>{Variant::FromLong(7), Variant::FromLong(1)}));
    // The call (1, 0) is reported as 1 and the call (0, 1) as 2. The first argument of these
    // events is therefore not the control's ID, which is 7 here.
    EXPECT_EQ(events[1].arguments[0], Variant::FromLong(1));
    EXPECT_EQ(events[5].arguments[0], Variant::FromLong(2));

    // The event's text is in local time, so the expected one is built from the same calendar; a
    // fixed 01:02:03 would hold only where the zone is UTC.
    const base::LocalCalendar local = base::LocalCalendarAt(seconds);
    char expected[32];
    // The text takes 19 characters and its terminator, well within the 32 bytes.
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d", local.year, local.month, local.day,
                  local.hour, local.minute, local.second);
    EXPECT_EQ(events[2].arguments, (std::vector<Variant>{Variant::FromLong(7), Variant::FromULong(uint32_t(seconds)),
                                                         Variant::FromText(expected), Variant::FromLong(250)}));
    EXPECT_EQ(control->TimeText(), expected);
}

TEST_F(ControlEvents, ConnectResultsAndDisconnectCarryTheirFlags) {
    Set("ID", Variant::FromLong(70000));  // only the low 16 bits reach posted events
    FromPlayerThread([](CVidornaCtrl& c) {
        c.ConnectResult(false, 1);  // fires OnConnect with success 0
        c.ConnectResult(false, 2);  // a failed retry fires nothing
        c.ConnectResult(true, 3);   // success on a later attempt is a recovery
    });
    // Three notices give two events. The success is told apart by its attempt number: 3 makes it a
    // recovery, where 1 in the test above made it an OnConnect.
    ASSERT_EQ(Ids(), (std::vector<DISPID>{kOnConnect, kOnConnectionRecovery}));
    // 70000 - 65536 = 4464, the low 16 bits of the ID.
    EXPECT_EQ(recorder.events[0].arguments, (std::vector<Variant>{Variant::FromLong(4464), Variant::FromLong(0)}));
    EXPECT_EQ(recorder.events[1].arguments, (std::vector<Variant>{Variant::FromLong(4464)}));

    // The recorder keeps growing, so it is emptied for Ids() to show the disconnect alone.
    recorder.events.clear();
    Set("ID", Variant::FromLong(7));
    Call("Disconnect", {Variant::FromLong(5)});
    platform::PumpMessages();
    ASSERT_EQ(Ids(), (std::vector<DISPID>{kOnDisconnect}));
    EXPECT_EQ(recorder.events[0].arguments,
              (std::vector<Variant>{Variant::FromLong(7), Variant::FromLong(5)}));
    DISPID status = 0;
    control->GetIDOfName("NetworkStatus", &status);
    Variant value;
    control->Invoke(status, PropertyGet, {}, &value);
    EXPECT_EQ(value, Variant::FromLong(0));
}

TEST_F(ControlEvents, VideoLossConcernsOnlyThisControlsChannel) {
    struct Case {
        int deviceType, quadMode, channel;
        uint32_t lostBits;
        bool fires;
    };
    // The first two pairs differ only in the mask: 0x02 leaves bit 0 clear, 0x01 sets it. The 0x0F
    // row has all four low bits set and still fires nothing, so there the mode decides. The 0x04
    // rows avoid bit 0, so their event can't come from the single-channel rule.
    const Case cases[] = {
        {0, 1, 0, 0x02, false},  // single-channel device: only bit 0 counts
        {0, 1, 0, 0x01, true},
        {1, 1, 3, 0x02, false},  // quad A in single mode: bit 0 decides whatever the channel
        {1, 1, 3, 0x01, true},
        {1, 2, 0, 0x0F, false},  // quad in sequential mode: ignored
        {1, 0, 0, 0x04, true},   // quad mode: any channel
        {2, 1, 5, 0x04, true},   // quad B is always in quad mode
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.deviceType << "/" << k.quadMode << "/" << k.channel);
        // One control serves all rows, so the events of the row before must go, and all three
        // properties are set anew each time.
        recorder.events.clear();
        Set("DeviceType", Variant::FromLong(k.deviceType));
        Set("QuadDeviceMode", Variant::FromLong(k.quadMode));
        Set("MediaChannel", Variant::FromLong(k.channel));
        FromPlayerThread([&](CVidornaCtrl& c) { c.VideoLost(k.lostBits); });
        EXPECT_EQ(recorder.events.size(), k.fires ? 1u : 0u);
    }
}

TEST_F(ControlEvents, ATimeCodeWithoutAConnectionOrSwitchFiresNothing) {
    FromPlayerThread([](CVidornaCtrl& c) { c.TimeCode(1767225600, 0, 0, 0); });  // not connected
    // From here a connection exists, so the switch alone can hold the time code back.
    Call("EnableTimeCodeEvent", {Variant::FromLong(0)});
    FromPlayerThread([](CVidornaCtrl& c) {
        c.ConnectResult(true, 1);
        c.TimeCode(1767225600, 0, 0, 0);
    });
    // The OnConnect proves that the notices were delivered; an empty list could also mean that
    // nothing was pumped.
    EXPECT_EQ(Ids(), (std::vector<DISPID>{kOnConnect}));
}

TEST_F(ControlEvents, NetworkLossFiresAndMouseButtonsReportTheirNumbers) {
    Set("ID", Variant::FromLong(2));
    FromPlayerThread([](CVidornaCtrl& c) {
        c.ConnectResult(true, 1);
        c.NetworkLost();
    });
    EXPECT_EQ(Ids(), (std::vector<DISPID>{kOnConnect, kOnNetworkLoss}));

    recorder.events.clear();
    platform::Window& window = control->GetWindow();
    window.SetSize(400, 316);
    using B = platform::Window::Button;
    // Expected numbers: left 1, middle 2, right 3, and left with Ctrl 4. The extra true on the
    // middle press makes it a double click, which is reported alone, without a key-down before it.
    window.InjectButton(B::Left, true, 10, 20);
    window.InjectButton(B::Left, false, 10, 20);
    window.InjectButton(B::Right, true, 30, 40);
    window.InjectButton(B::Middle, true, 5, 6, true);
    window.InjectKey(platform::key::kControl, true);
    window.InjectButton(B::Left, true, 1, 2);  // Ctrl held: button 4
    // Ctrl is up again before the pump, yet the press must still count as button 4: its state at
    // the press matters, not at delivery.
    window.InjectKey(platform::key::kControl, false);
    platform::PumpMessages();
    auto args = [](int id, int button, int x, int y) {
        return std::vector<Variant>{Variant::FromLong(id), Variant::FromLong(button), Variant::FromLong(x),
                                    Variant::FromLong(y)};
    };
    ASSERT_EQ(Ids(), (std::vector<DISPID>{kOnMouseKeyDown, kOnMouseKeyUp, kOnMouseKeyDown, kOnMouseKeyDoubleClick,
                                          kOnMouseKeyDown}));
    EXPECT_EQ(recorder.events[0].arguments, args(2, 1, 10, 20));
    EXPECT_EQ(recorder.events[2].arguments, args(2, 3, 30, 40));
    EXPECT_EQ(recorder.events[3].arguments, args(2, 2, 5, 6));
    EXPECT_EQ(recorder.events[4].arguments, args(2, 4, 1, 2));
}

TEST(ControlEventTable, TwentyEightDistinctEventsByName) {
    EXPECT_EQ(std::size(kControlEvents), 28u);
    for (size_t a = 0; a < std::size(kControlEvents); ++a) {
        // Ids run without gaps in table order, from 1 at index 0 to 28 at index 27.
        EXPECT_EQ(kControlEvents[a].id, static_cast<DISPID>(a + 1));
        for (size_t b = a + 1; b < std::size(kControlEvents); ++b)
            EXPECT_NE(kControlEvents[a].name, kControlEvents[b].name);
    }
    EXPECT_EQ(EventName(kOnROINoFocus), "OnROINoFocus");
    // An id outside the table gives an empty name, not a failure; 29, the first one past the end,
    // is tried in the next test.
    EXPECT_EQ(EventName(99), "");
}

// A host that knows no viewer names reads the control's class and event
// names from the control itself, as it does for any control.
TEST(ControlEventTable, HostsReadClassAndEventNamesFromTheControl) {
    CVidornaCtrl* control = CVidornaCtrl::Create();
    void* raw = nullptr;
    ASSERT_EQ(control->QueryInterface(IID_IControlInfo, &raw), S_OK);
    auto* info = static_cast<IControlInfo*>(raw);
    Guid classId{};
    EXPECT_EQ(info->GetClassID(&classId), S_OK);
    EXPECT_EQ(classId, CLSID_Vidorna);
    EXPECT_EQ(info->EventName(kOnConnect), "OnConnect");
    EXPECT_EQ(info->EventName(kOnROINoFocus), "OnROINoFocus");
    EXPECT_EQ(info->EventName(29), "");
    info->Release();
    // The window interface stays the viewer's own, beside the base's.
    ASSERT_EQ(control->QueryInterface(IID_IControlWindow, &raw), S_OK);
    // It is enough that the interface is there. Its reference goes back at once, or the last
    // Release could not return 0.
    static_cast<IUnknown*>(raw)->Release();
    EXPECT_EQ(control->Release(), 0u);
}

}  // namespace
}  // namespace viewer

namespace viewer {
namespace {

TEST(ControlFullScreen, ThePictureMovesToTheFullScreenWindowAndBack) {
    // Set before the window opens, so that its size below is known.
    platform::SetHeadlessScreenSize(1280, 720);
    CVidornaCtrl* control = CVidornaCtrl::Create();
    control->GetWindow().SetSize(400, 316);
    control->ResolutionChanged(4, 704, 480);
    platform::PumpMessages();
    // The top 16 rows are not video: 316 - 16 = 300 rows remain, starting at y 16.
    ASSERT_EQ(control->Layout().videoArea, (Box{0, 16, 400, 300}));

    const Variant second = Variant::FromLong(0);
    Variant result;
    ASSERT_EQ(control->Invoke(51, Method, std::span(&second, 1), &result), S_OK);
    ASSERT_NE(control->FullScreenWindow(), nullptr);
    EXPECT_EQ(&control->RenderWindow(), control->FullScreenWindow());
    EXPECT_EQ(control->GetFullScreenStatus(), 1);
    EXPECT_EQ(control->FullScreenWindow()->Width(), 1280);
    EXPECT_EQ(control->Layout().fullScreenArea, (Box{0, 0, 1280, 720}));

    // A second call replaces the window; the first one's closing changes nothing.
    ASSERT_EQ(control->Invoke(51, Method, std::span(&second, 1), &result), S_OK);
    // The pump lets the first window's closing be handled while the second is already in place;
    // that late closing must not clear the new window.
    platform::PumpMessages();
    ASSERT_NE(control->FullScreenWindow(), nullptr);

    control->FullScreenWindow()->InjectKey(platform::key::kEscape, true);
    // Closing may take several rounds of messages. The limit of ten turns a window that never
    // closes into a failed check instead of an endless loop.
    for (int round = 0; round < 10 && control->FullScreenWindow(); ++round) platform::PumpMessages();
    EXPECT_EQ(control->FullScreenWindow(), nullptr);
    EXPECT_EQ(&control->RenderWindow(), &control->GetWindow());
    EXPECT_EQ(control->GetFullScreenStatus(), 0);
    EXPECT_EQ(control->Layout().videoArea, (Box{0, 16, 400, 300}));
    EXPECT_EQ(control->Layout().stateIconPos, (Point{383, 1}));
    control->Release();
}

}  // namespace
}  // namespace viewer

namespace viewer {
namespace {

// A host that shows the pictures from a thread of its own is woken after
// each picture the control's window presents, on the presenting thread, and
// never once it took its listener away.
TEST(ControlPictures, TheHostsListenerIsWokenAfterEachPictureUntilTakenAway) {
    CVidornaCtrl* control = CVidornaCtrl::Create();
    void* raw = nullptr;
    ASSERT_EQ(control->QueryInterface(IID_IControlWindow, &raw), S_OK);
    auto* site = static_cast<IControlWindow*>(raw);
    // Atomic because the two presents below run on different threads. It is reached through the
    // user pointer, as a lambda passed as a plain function can't capture.
    std::atomic<int> woken{0};
    site->SetPictureListener([](void* user) { ++*static_cast<std::atomic<int>*>(user); }, &woken);
    // Counts are compared with this start value, so pictures presented earlier don't matter.
    const uint64_t before = site->PictureCount();
    control->GetWindow().Present();
    std::thread renderer([&] { control->GetWindow().Present(); });
    renderer.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(site->PictureCount(), before + 2);
    site->SetPictureListener(nullptr, nullptr);
    control->GetWindow().Present();
    EXPECT_EQ(woken.load(), 2);
    // The picture count goes on without a listener; only the wake-up stops.
    EXPECT_EQ(site->PictureCount(), before + 3);
    site->Release();
    EXPECT_EQ(control->Release(), 0u);
}

}  // namespace
}  // namespace viewer
