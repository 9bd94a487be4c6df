// SDL2 stands in for the system's joystick interface. SDL reports each axis
// as -32768..32767; moved up by 32768 it reads as the range 0..65535 the
// joystick calibration expects. Joystick events are not queued: the devices
// are polled.
#include <SDL2/SDL.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "pipeline/input/JoystickDevices.h"

namespace pipeline::input {

namespace {

// SDL's subsystem counting is not safe across threads.
std::mutex sdlJoystickLock;

class SdlJoystickDevice final : public IJoystickDevice {
public:
    explicit SdlJoystickDevice(SDL_Joystick* joystick) : joystick(joystick) {
        caps.axes = std::clamp(SDL_JoystickNumAxes(joystick), 0, kMaxAxes);
        caps.buttons = std::clamp(SDL_JoystickNumButtons(joystick), 0, kMaxButtons);
        for (AxisRange& range : caps.range) range = {0, 65535};
    }
    ~SdlJoystickDevice() override { SDL_JoystickClose(joystick); }
    const JoystickCaps& Caps() const override { return caps; }
    bool Read(JoystickState& state) override {
        SDL_JoystickUpdate();
        if (!SDL_JoystickGetAttached(joystick)) return false;
        for (int i = 0; i < caps.axes; ++i) state.position[i] = SDL_JoystickGetAxis(joystick, i) + 32768;
        state.buttons = 0;
        for (int j = 0; j < caps.buttons; ++j)
            if (SDL_JoystickGetButton(joystick, j)) state.buttons |= 1u << j;
        return true;
    }

private:
    SDL_Joystick* joystick;
    JoystickCaps caps;
};

class SdlJoysticks final : public IJoysticks {
public:
    SdlJoysticks() {
        std::lock_guard<std::mutex> guard(sdlJoystickLock);
        taken = SDL_InitSubSystem(SDL_INIT_JOYSTICK) == 0;
        if (taken) SDL_JoystickEventState(SDL_IGNORE);
    }
    ~SdlJoysticks() override {
        if (!taken) return;
        std::lock_guard<std::mutex> guard(sdlJoystickLock);
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    }
    int Enumerate(int limit) override {
        usable.clear();
        if (!taken) return 0;
        SDL_JoystickUpdate();
        const int count = SDL_NumJoysticks();
        for (int index = 0; index < count && static_cast<int>(usable.size()) < limit; ++index) {
            // A device that cannot be opened now is skipped.
            SDL_Joystick* joystick = SDL_JoystickOpen(index);
            if (!joystick) continue;
            usable.push_back(SDL_JoystickGetDeviceInstanceID(index));
            SDL_JoystickClose(joystick);
        }
        return static_cast<int>(usable.size());
    }
    std::unique_ptr<IJoystickDevice> Open(int position) override {
        if (position < 0 || position >= static_cast<int>(usable.size())) return nullptr;
        // Indexes move when devices come and go; the instance stays.
        for (int index = 0; index < SDL_NumJoysticks(); ++index) {
            if (SDL_JoystickGetDeviceInstanceID(index) != usable[static_cast<size_t>(position)]) continue;
            SDL_Joystick* joystick = SDL_JoystickOpen(index);
            return joystick ? std::make_unique<SdlJoystickDevice>(joystick) : nullptr;
        }
        return nullptr;
    }

private:
    bool taken = false;
    std::vector<SDL_JoystickID> usable;
};

}  // namespace

std::unique_ptr<IJoysticks> SystemJoysticks() { return std::make_unique<SdlJoysticks>(); }

}  // namespace pipeline::input
