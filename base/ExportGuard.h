// The guard at every C entry point of the exported libraries: a handle is
// checked and turned into the object it stands for in one place, and no
// exception crosses into the caller's code. A null handle or a throw gives
// the call's neutral result (0, null, a failure code).
#pragma once

#include <type_traits>

namespace base {

// Runs `call`; a throw gives `neutral`.
template <class Result, class Call>
Result Guarded(Result neutral, Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        return neutral;
    }
}

// Runs `call`; a throw ends it quietly.
template <class Call>
void Guarded(Call&& call) noexcept {
    try {
        call();
    } catch (...) {
    }
}

// The guard of one export family, whose handles stand for `Object`s. The
// call is handed the object by reference or by pointer, as it takes it.
template <class Object>
struct ExportGuard {
    template <class Result, class Call>
    Result operator()(void* handle, Result neutral, Call&& call) const noexcept {
        if (!handle) return neutral;
        return Guarded(neutral, [&]() -> Result { return Invoke(handle, call); });
    }

    template <class Call>
    void operator()(void* handle, Call&& call) const noexcept {
        if (!handle) return;
        Guarded([&] { Invoke(handle, call); });
    }

private:
    template <class Call>
    static decltype(auto) Invoke(void* handle, Call& call) {
        Object* object = static_cast<Object*>(handle);
        if constexpr (std::is_invocable_v<Call&, Object&>)
            return call(*object);
        else
            return call(object);
    }
};

}  // namespace base
