// The joystick as pan, tilt and zoom: the steps of the stick's positions, the
// commands a move gives, and SDL virtual joysticks moved as an operator would
// (the events are what the page receives, in order).
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/EventRecorder.h"
#include "utility/joystick/Joystick.h"

namespace {

using korvane::Note;
using korvane::joystick::AxisCalibration;
using korvane::joystick::Calibrate;
using korvane::joystick::CJoystick;
using korvane::joystick::Normalize;
using korvane::joystick::PtzMapper;
using korvane::joystick::Step;
using pipeline::input::AxisRange;

TEST(JoystickSteps, NormalisedValuesBecomeStepsOfFive) {
    const std::pair<int32_t, int> kRows[] = {
        {0, 0},     {3276, 0},  {3277, 1},   {-3276, 0}, {-3277, -1}, {9829, 1},
        {9830, 2},  {16384, 3}, {32767, 5},  {-32768, -5}, {29488, 4}, {29489, 5},
    };
    for (const auto& [value, step] : kRows) EXPECT_EQ(Step(value), step) << value;
}

TEST(JoystickSteps, RangesCalibrateToTheFullSignedSpan) {
    struct Row {
        AxisRange range;
        int32_t raw;
        int16_t normalised;
    };
    const Row kRows[] = {
        {{0, 65535}, 0, -32768},       {{0, 65535}, 65535, 32767}, {{0, 65535}, 32768, 0},
        {{0, 65535}, 49152, 16384},    {{0, 65535}, 29491, -3277},
        {{0, 65535}, 100000, 32767},  {{0, 65535}, -5, -32768},  // beyond the range: held to it
    };
    for (const Row& row : kRows) {
        const AxisCalibration calibration = Calibrate(row.range);
        EXPECT_TRUE(calibration.present);
        EXPECT_EQ(Normalize(row.raw, calibration), row.normalised) << row.range.minimum << ".." << row.range.maximum
                                                                   << " at " << row.raw;
    }
    // A range with no width is no axis: it reads the middle wherever it is.
    for (int32_t raw : {0, 7, 70000}) {
        const AxisCalibration none = Calibrate({7, 7});
        EXPECT_FALSE(none.present);
        EXPECT_EQ(Normalize(raw, none), 0);
    }
}

TEST(JoystickMapping, MovesBecomeCommandsOnlyWhenTheyChange) {
    struct Move {
        int x, y, z;
        std::vector<std::pair<std::string, int>> commands;
    };
    const std::vector<Move> kMoves = {
        {5, 0, 0, {{"PANRIGHT", 5}}},
        {5, 0, 0, {}},  // held there: nothing more
        {0, 0, 0, {{"PANTILTSTOP", 0}}},
        {3, 0, 0, {{"PANRIGHT", 3}}},
        {5, 0, 0, {{"PANRIGHT", 5}}},
        {2, 4, 0, {{"MOVERIGHTUP", 4}}},
        {-1, -3, 0, {{"MOVELEFTDOWN", 3}}},
        {0, -3, 0, {{"TILTDOWN", 3}}},
        {-2, 0, 0, {{"PANLEFT", 2}}},
        {0, 0, 2, {{"PANTILTSTOP", 0}, {"ZOOMIN", 2}}},
        {0, 0, -4, {{"ZOOMOUT", 4}}},
        {0, 0, 0, {{"ZOOMSTOP", 0}}},
    };
    std::vector<std::pair<std::string, int>> heard;
    PtzMapper mapper([&](const std::string& command, int step) { heard.emplace_back(command, step); });
    for (const Move& move : kMoves) {
        heard.clear();
        mapper.Map(move.x, move.y, move.z);
        EXPECT_EQ(heard, move.commands) << move.x << "," << move.y << "," << move.z;
    }
}

// ---- SDL virtual joysticks

class VirtualJoystick : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    }
    void TearDown() override {
        joystickPtz.reset();
        if (joystick) SDL_JoystickClose(joystick);
        if (index >= 0) SDL_JoystickDetachVirtual(index);
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    }
    void Attach(int axes, int buttons) {
        index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, axes, buttons, 0);
        ASSERT_GE(index, 0) << SDL_GetError();
        joystick = SDL_JoystickOpen(index);
        ASSERT_NE(joystick, nullptr) << SDL_GetError();
    }
    // Both axes change in one step, as a poll sees them.
    void Stick(std::initializer_list<std::pair<int, int16_t>> axes) {
        SDL_LockJoysticks();
        for (const auto& [axis, value] : axes) SDL_JoystickSetVirtualAxis(joystick, axis, value);
        SDL_UnlockJoysticks();
    }
    void Button(int button, bool down) { SDL_JoystickSetVirtualButton(joystick, button, down ? 1 : 0); }

    // The n-th PtzChanged as (command, speed, value).
    std::vector<std::pair<std::string, int>> Commands() const {
        std::vector<std::pair<std::string, int>> commands;
        for (const auto& e : events.Events())
            if (e.note == Note::PtzChanged) {
                EXPECT_EQ(e.number >> 16, 0);  // the speed half stays 0
                commands.emplace_back(e.text, static_cast<int>(e.number & 0xFFFF));
            }
        return commands;
    }
    bool WaitCommands(size_t count) const { return events.WaitFor(Note::PtzChanged, count); }

    korvane_test::EventRecorder events;
    std::unique_ptr<CJoystick> joystickPtz;
    SDL_Joystick* joystick = nullptr;
    int index = -1;
};

TEST_F(VirtualJoystick, NoJoystickMeansNoPolling) {
    if (SDL_NumJoysticks() > 0) GTEST_SKIP() << "this machine has a joystick of its own";
    CJoystick ptz(events);
    EXPECT_FALSE(ptz.Start());
    EXPECT_EQ(events.Events().size(), 0u);
}

TEST_F(VirtualJoystick, TheStickPansTiltsAndZoomsAndButtonsAreClicked) {
    Attach(4, 6);  // four axes: the fourth zooms
    joystickPtz = std::make_unique<CJoystick>(events);
    ASSERT_TRUE(joystickPtz->Start());
    ASSERT_TRUE(events.WaitFor(Note::Ready, 1));
    EXPECT_EQ(events.Events().front().number, 6);

    Stick({{0, 32767}});  // fully right
    ASSERT_TRUE(WaitCommands(1));
    Stick({{0, 0}});
    ASSERT_TRUE(WaitCommands(2));
    Stick({{0, 16384}});  // half right
    ASSERT_TRUE(WaitCommands(3));
    Stick({{0, 32767}});
    ASSERT_TRUE(WaitCommands(4));
    Stick({{0, 20000}, {1, 32767}});  // right and up (a raw position above the middle)
    ASSERT_TRUE(WaitCommands(5));
    Stick({{0, 0}, {1, 0}});
    ASSERT_TRUE(WaitCommands(6));
    Stick({{3, -32768}});  // the fourth axis
    ASSERT_TRUE(WaitCommands(7));
    Stick({{3, 0}});
    ASSERT_TRUE(WaitCommands(8));
    const std::vector<std::pair<std::string, int>> expected = {
        {"PANRIGHT", 5},    {"PANTILTSTOP", 0}, {"PANRIGHT", 3}, {"PANRIGHT", 5},
        {"MOVERIGHTUP", 5}, {"PANTILTSTOP", 0}, {"ZOOMOUT", 5},  {"ZOOMSTOP", 0},
    };
    EXPECT_EQ(Commands(), expected);

    Button(2, true);
    ASSERT_TRUE(events.WaitFor(Note::ButtonClicked, 1));
    Button(2, false);  // silent
    Button(0, true);
    ASSERT_TRUE(events.WaitFor(Note::ButtonClicked, 2));
    std::vector<intptr_t> clicked;
    for (const auto& e : events.Events())
        if (e.note == Note::ButtonClicked) clicked.push_back(e.number);
    EXPECT_EQ(clicked, (std::vector<intptr_t>{2, 0}));

    joystickPtz->Stop();
    EXPECT_FALSE(joystickPtz->Running());
}

TEST_F(VirtualJoystick, WithoutExactlyFourAxesTheThirdZooms) {
    Attach(3, 1);
    joystickPtz = std::make_unique<CJoystick>(events);
    ASSERT_TRUE(joystickPtz->Start());
    Stick({{2, 32767}});
    // The first move of all finds no direction before it: the centred stick
    // is a change from nothing, so it stops first.
    ASSERT_TRUE(WaitCommands(2));
    Stick({{1, -32768}});  // down
    ASSERT_TRUE(WaitCommands(3));
    const std::vector<std::pair<std::string, int>> expected = {
        {"PANTILTSTOP", 0}, {"ZOOMIN", 5}, {"TILTDOWN", 5}};
    EXPECT_EQ(Commands(), expected);
    // A restart begins from the enumeration and reports Ready again.
    ASSERT_TRUE(joystickPtz->Start());
    EXPECT_TRUE(events.WaitFor(Note::Ready, 2));
}

// A device whose zoom axis reports no range: that axis is absent and never
// zooms, wherever it reads.
class FixedDevice : public pipeline::input::IJoystickDevice {
public:
    explicit FixedDevice(std::shared_ptr<pipeline::input::JoystickState> state) : state(std::move(state)) {
        caps.axes = 3;
        caps.buttons = 0;
        for (auto& range : caps.range) range = {0, 65535};
        caps.range[2] = {500, 500};
    }
    const pipeline::input::JoystickCaps& Caps() const override { return caps; }
    bool Read(pipeline::input::JoystickState& out) override {
        out = *state;
        return true;
    }

private:
    pipeline::input::JoystickCaps caps;
    std::shared_ptr<pipeline::input::JoystickState> state;
};

class FixedJoysticks : public pipeline::input::IJoysticks {
public:
    explicit FixedJoysticks(std::shared_ptr<pipeline::input::JoystickState> state) : state(std::move(state)) {}
    int Enumerate(int) override { return 1; }
    std::unique_ptr<pipeline::input::IJoystickDevice> Open(int position) override {
        return position == 0 ? std::make_unique<FixedDevice>(state) : nullptr;
    }

private:
    std::shared_ptr<pipeline::input::JoystickState> state;
};

TEST(JoystickRanges, AnAxisWithoutARangeNeverZooms) {
    korvane_test::EventRecorder events;
    // Held right from the start; the rangeless third axis reads something
    // other than its one value. The first poll sees both at once, and the
    // mapping of the move reads the zoom axis too.
    auto state = std::make_shared<pipeline::input::JoystickState>();
    state->position[0] = 65535;
    state->position[1] = 32768;
    state->position[2] = 0;
    CJoystick ptz(events, [state] { return std::make_unique<FixedJoysticks>(state); });
    ASSERT_TRUE(ptz.Start());
    ASSERT_TRUE(events.WaitFor(Note::PtzChanged, 1));
    ptz.Stop();  // the pass that sent it has ended
    std::vector<std::string> commands;
    for (const auto& e : events.Events())
        if (e.note == Note::PtzChanged) commands.push_back(e.text);
    EXPECT_EQ(commands, std::vector<std::string>{"PANRIGHT"});
}

}  // namespace
