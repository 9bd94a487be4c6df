// Joysticks attached to the PC, behind a small interface so that the
// utility control's mapping sees positions and buttons, not SDL: the list of
// usable devices, and one device's ranges, positions and buttons.
#pragma once

#include <cstdint>
#include <memory>

namespace pipeline::input {

constexpr int kMaxAxes = 6;      // X, Y, Z, R, U, V
constexpr int kMaxButtons = 32;  // one bit each

struct AxisRange {
    int32_t minimum = 0;
    int32_t maximum = 0;
};

struct JoystickCaps {
    int axes = 0;     // up to kMaxAxes
    int buttons = 0;  // up to kMaxButtons
    AxisRange range[kMaxAxes];
};

struct JoystickState {
    int32_t position[kMaxAxes] = {};  // raw, within the axis's range
    uint32_t buttons = 0;             // bit j set: button j is down
};

class IJoystickDevice {
public:
    virtual ~IJoystickDevice() = default;
    virtual const JoystickCaps& Caps() const = 0;
    // The current state; false when the device does not answer (unplugged).
    virtual bool Read(JoystickState& state) = 0;
};

class IJoysticks {
public:
    virtual ~IJoysticks() = default;
    // Devices that answer now, at most `limit`; positions 0.. in the list.
    virtual int Enumerate(int limit) = 0;
    // The device at a list position, or null.
    virtual std::unique_ptr<IJoystickDevice> Open(int position) = 0;
};

// The system's joysticks through SDL; positions report 0..65535 (the
// middle 32768).
std::unique_ptr<IJoysticks> SystemJoysticks();

}  // namespace pipeline::input
