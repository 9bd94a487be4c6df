// The control-data callback slot of the control links (see ControlCallback.h).
#include "engine/net/ControlCallback.h"

namespace engine {

void ControlCallbackSlot::Set(void* newUser, ControlDataCallBack newCallback) {
    std::lock_guard<std::mutex> guard(lock);
    user = newUser;
    callback = newCallback;
}

void ControlCallbackSlot::Notify(const void* data, int length) {
    ControlDataCallBack target;
    void* targetUser;
    {
        std::lock_guard<std::mutex> guard(lock);
        target = callback;
        targetUser = user;
    }
    if (target) target(targetUser, data, length);
}

}  // namespace engine
