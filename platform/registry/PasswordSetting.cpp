// The stored-password settings of this process, read from the registry file.
#include "platform/registry/PasswordSetting.h"

#include "platform/system/Debug.h"
#include "platform/registry/Registry.h"

namespace platform {

using base::PairScrambler;

// Turns the stored-password settings into one process-wide scrambler that serves both directions
// of the conversion. Each setting sits in a function-local static, so the first caller reads it
// and a later change to the registry file has no effect until the process restarts.
const PairScrambler& PasswordScrambler() {
    static const PairScrambler scrambler = [] {
        const std::string key = Setting("PasswordKey", PairScrambler::kDefaultKey);
        if (!PairScrambler::IsValidKey(key)) {
            // Shown once at most, since the initialiser runs a single time.
            MessageBox("PasswordKey is not 16 characters long; the default key is used");
            return PairScrambler();
        }
        return PairScrambler(key);
    }();
    return scrambler;
}

const std::string& AdminPasswordSetting() {
    static const std::string stored = Setting("AdminPassword", base::kDefaultAdminPassword);
    return stored;
}

std::string EncodePassword(std::string_view text) { return base::EncodePassword(PasswordScrambler(), text); }

std::string DecodePassword(std::string_view stored) { return base::DecodePassword(PasswordScrambler(), stored); }

}  // namespace platform
