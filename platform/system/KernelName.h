// The running kernel's name and release (uname), for pages that show what
// machine they run on.
#pragma once

#include <optional>
#include <string>

namespace platform {

struct KernelName {
    std::string system;   // "Linux"
    std::string release;  // "6.1.0-18-amd64"
    std::string machine;  // "x86_64"
};

// nullopt when the system does not tell.
std::optional<KernelName> ReadKernelName();

}  // namespace platform
