// The process's stored-password settings: the scrambler keyed by the setting
// PasswordKey of HKLM\SOFTWARE\Dorivan\Settings and the default
// administrator's stored password, each read once from the registry file.
#pragma once

#include <string>
#include <string_view>

#include "base/PasswordForm.h"

namespace platform {

// Read on first use (the wall server calls it during its start so that the
// setting is read then); a key that is not 16 bytes long is reported and the
// default key serves.
const base::PairScrambler& PasswordScrambler();

// The setting AdminPassword (a stored form).
const std::string& AdminPasswordSetting();

// Text -> stored form and back with this process's scrambler.
std::string EncodePassword(std::string_view text);
std::string DecodePassword(std::string_view stored);

}  // namespace platform
