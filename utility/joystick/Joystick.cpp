// Joystick polling and its mapping to pan, tilt and zoom (see Joystick.h).
#include "utility/joystick/Joystick.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace korvane::joystick {

using namespace pipeline::input;

namespace {
// Turns the first joystick's axes and buttons into notes on an event path. Start opens the device
// once as a test, then runs Poll on a worker thread, which opens its own. Each pass, PollDevice
// queues what changed and Poll takes at most one event off the queue: an axis event sends the
// current axis values through Step to PtzMapper, a button press goes straight to the path. Stop
// waits for the thread before it releases the joysticks that thread works with.
constexpr int kPollMs = 20;
constexpr int kStepWidth = 6553;
constexpr int kDeadZone = 3276;
// A change smaller than this is noise, not a move.
constexpr int kAxisNoise = 255;
}  // namespace

AxisCalibration Calibrate(const AxisRange& range) {
    // A range with no width would divide by zero.
    if (range.maximum == range.minimum) return {};
    AxisCalibration calibration;
    calibration.present = true;
    calibration.offset = static_cast<int32_t>(-int64_t{range.minimum} - 32768);
    calibration.scale = 65535.0 / (static_cast<double>(range.maximum) - range.minimum);
    return calibration;
}

int16_t Normalize(int32_t raw, const AxisCalibration& calibration) {
    if (!calibration.present) return 0;
    const double value = std::trunc((static_cast<double>(raw) + calibration.offset) * calibration.scale);
    // Limiting comes before the cast, because converting a double outside the int16_t range is
    // undefined.
    if (value <= -32768.0) return -32768;
    if (value >= 32767.0) return 32767;
    return static_cast<int16_t>(value);
}

// Adding half a step width before the division rounds to the nearest step: 3276 gives 6552 / 6553
// = 0, 3277 gives 1, and 32767 gives 36043 / 6553 = 5.
int Step(int32_t value) { return value >= 0 ? (value + kDeadZone) / kStepWidth : (value - kDeadZone) / kStepWidth; }

// Steps x = 3, y = -2 give "MOVERIGHTDOWN" at speed 3, the larger of the two; x = 3 alone gives
// "PANRIGHT". The first call with a centred stick sends PANTILTSTOP, as lastDirection starts
// empty.
void PtzMapper::Map(int x, int y, int z) {
    std::string horizontal = x > 0 ? "RIGHT" : x < 0 ? "LEFT" : "";
    std::string vertical = y > 0 ? "UP" : y < 0 ? "DOWN" : "";
    std::string direction = horizontal + vertical;
    if (direction.empty()) direction = "PANTILTSTOP";
    const int speed = std::max(std::abs(x), std::abs(y));
    // After a stop was sent, stopped lets an unchanged direction through once, so a pan still held
    // when zooming ends is sent again on the next call.
    if (direction != lastDirection || speed != lastSpeed || stopped) {
        if (speed == 0) {
            if (direction != lastDirection) {
                notify("PANTILTSTOP", 0);
                stopped = true;
            } else {
                stopped = false;
            }
        } else {
            const char* verb = !horizontal.empty() && !vertical.empty() ? "MOVE" : !horizontal.empty() ? "PAN" : "TILT";
            notify(verb + direction, speed);
            stopped = false;
        }
    }
    // The signed step is compared, so going from 2 to -2 sends ZOOMOUT although the speed is the
    // same.
    if (z != lastZoom) {
        if (z == 0) {
            notify("ZOOMSTOP", 0);
            stopped = true;
        } else {
            notify(z > 0 ? "ZOOMIN" : "ZOOMOUT", std::abs(z));
            stopped = false;
        }
    }
    lastDirection = direction;
    lastSpeed = speed;
    lastZoom = z;
}

CJoystick::CJoystick(IEventPath& path, MakeJoysticks make) : path(path), make(std::move(make)) {
    // The parameter hides the member and has been moved from, so the member is named through this.
    if (!this->make) this->make = [] { return SystemJoysticks(); };
}

CJoystick::~CJoystick() { Stop(); }

bool CJoystick::Start() {
    // Tests ready and not running: a poll that ended by itself has cleared running, but its thread
    // and joysticks still need Stop.
    if (ready) Stop();
    joysticks = make();
    if (!joysticks || joysticks->Enumerate(kMaxDevices) == 0 || !OpenAt(0)) {
        joysticks.reset();
        return false;
    }
    ready = true;
    // Set before the thread starts; set afterwards, it could overwrite the false that Poll stores
    // when it cannot open the device.
    running = true;
    if (!pollThread.Start(this, &CJoystick::Poll)) {
        running = false;
        ready = false;
        joysticks.reset();
        return false;
    }
    return true;
}

void CJoystick::Stop() {
    if (!ready) return;
    running = false;
    pollThread.Wait();
    {
        // Events left in the queue would otherwise be acted on after the next Start.
        std::lock_guard guard(eventLock);
        events.clear();
    }
    joysticks.reset();
    ready = false;
}

std::unique_ptr<CJoystick::OpenDevice> CJoystick::OpenAt(int position) {
    auto open = std::make_unique<OpenDevice>();
    open->device = joysticks->Open(position);
    if (!open->device) return nullptr;
    const JoystickCaps& caps = open->device->Caps();
    for (int i = 0; i < kMaxAxes; ++i)
        open->calibration[i] = i < caps.axes ? Calibrate(caps.range[i]) : AxisCalibration{};
    return open;
}

void CJoystick::PollDevice(OpenDevice& open) {
    JoystickState state;
    if (!open.device->Read(state)) return;
    const JoystickCaps& caps = open.device->Caps();
    std::lock_guard guard(eventLock);
    for (int i = 0; i < caps.axes && i < kMaxAxes; ++i) {
        const int16_t value = Normalize(state.position[i], open.calibration[i]);
        // The comparison is with the last accepted value, so slow drift adds up: from 0, a reading
        // of 200 is ignored and 300 is taken.
        if (std::abs(value - open.value[i]) > kAxisNoise) {
            open.value[i] = value;
            events.push_back({1, static_cast<uint8_t>(i), 0, value});
        }
    }
    for (int j = 0; j < caps.buttons && j < kMaxButtons; ++j) {
        const bool down = (state.buttons >> j) & 1u;
        if (down != open.down[j]) {
            open.down[j] = down;
            events.push_back({2, static_cast<uint8_t>(j), static_cast<uint8_t>(down), 0});
        }
    }
}

void CJoystick::Poll() {
    std::unique_ptr<OpenDevice> open = OpenAt(0);
    if (!open) {
        running = false;
        return;
    }
    path.Send(Note::Ready, {}, open->device->Caps().buttons);
    PtzMapper mapper([this](const std::string& command, int step) {
        // The step as the low 16 bits; the high 16 (the speed) stay 0.
        path.Send(Note::PtzChanged, command, step & 0xFFFF);
    });
    // On a device with fewer than three axes the value at index 2 stays 0, so zoom stays at rest.
    const int zoomAxis = open->device->Caps().axes == 4 ? 3 : 2;
    while (running.load()) {
        PollDevice(*open);
        Event event{};
        bool have = false;
        {
            // One event a pass, even when a poll queued several.
            std::lock_guard guard(eventLock);
            if (!events.empty()) {
                event = events.front();
                events.pop_front();
                have = true;
            }
        }
        if (have && event.kind == 1) {
            // Uses the latest values of the axes, not the event's own, so several queued axis
            // events may map to the same steps; the mapper then sends nothing new.
            mapper.Map(Step(open->value[0]), Step(open->value[1]), Step(open->value[zoomAxis]));
        } else if (have && event.kind == 2 && event.pressed == 1) {
            path.Send(Note::ButtonClicked, {}, event.number);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    running = false;
}

}  // namespace korvane::joystick
