// The joystick as pan, tilt and zoom commands for the page: the first
// joystick is polled every 20 ms, its stick reduced to steps of -5..5, and
// the page told the button count (Ready), each press (ButtonClicked) and
// each change of direction, speed or zoom as a command word (PtzChanged).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/input/JoystickDevices.h"
#include "platform/thread/WorkerThread.h"
#include "utility/core/EventPath.h"

namespace korvane::joystick {

// An axis's offset and scale, from its range.
struct AxisCalibration {
    bool present = false;
    int32_t offset = 0;
    double scale = 1.0;
};
// An axis whose range is empty counts as absent: it has no scale.
AxisCalibration Calibrate(const pipeline::input::AxisRange& range);
// A raw position as -32768..32767 (0 for an absent axis).
int16_t Normalize(int32_t raw, const AxisCalibration& calibration);
// A normalised value as a step of -5..5; 0 within 3276 of the middle.
int Step(int32_t value);

// The direction, speed and zoom steps as commands, sent only on a change.
class PtzMapper {
public:
    using Notify = std::function<void(const std::string& command, int step)>;
    explicit PtzMapper(Notify notify) : notify(std::move(notify)) {}
    void Map(int x, int y, int z);

private:
    Notify notify;
    std::string lastDirection;
    int lastSpeed = 0;
    int lastZoom = 0;
    bool stopped = false;
};

class CJoystick {
public:
    using MakeJoysticks = std::function<std::unique_ptr<pipeline::input::IJoysticks>()>;
    // Without `make`, the system's joysticks.
    explicit CJoystick(IEventPath& path, MakeJoysticks make = {});
    ~CJoystick();
    CJoystick(const CJoystick&) = delete;
    CJoystick& operator=(const CJoystick&) = delete;

    // InitJoystick: true when polling started (a running poll restarts).
    bool Start();
    // ExInitJoystick: ends polling and releases the devices.
    void Stop();
    bool Running() const { return running.load(); }

private:
    static constexpr int kMaxDevices = 16;

    struct Event {
        uint8_t kind;  // 1 axis, 2 button
        uint8_t number;
        uint8_t pressed;
        int16_t value;
    };
    // One open device: its calibration, last values and button states.
    struct OpenDevice {
        std::unique_ptr<pipeline::input::IJoystickDevice> device;
        AxisCalibration calibration[pipeline::input::kMaxAxes];
        int16_t value[pipeline::input::kMaxAxes] = {};
        bool down[pipeline::input::kMaxButtons] = {};
    };

    void Poll();
    void PollDevice(OpenDevice& open);
    std::unique_ptr<OpenDevice> OpenAt(int position);

    IEventPath& path;
    MakeJoysticks make;
    std::unique_ptr<pipeline::input::IJoysticks> joysticks;  // while ready
    bool ready = false;
    std::atomic<bool> running{false};
    platform::CWorkerThread pollThread;
    std::mutex eventLock;  // the event queue
    std::deque<Event> events;
};

}  // namespace korvane::joystick
