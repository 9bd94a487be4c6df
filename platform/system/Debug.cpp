// Debugger output and message boxes as lines on standard error.
#include "platform/system/Debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace platform {

namespace {

// Null, the initial state, means that message boxes go to standard error alone. Atomic, because
// one thread may install a sink while another shows a message.
std::atomic<MessageSink> messageSink{nullptr};

bool DebugEnabled() {
    // Read once, on the first call, so a later change of the variable has no effect. Unset, empty
    // and exactly "0" mean off; "00" turns output on.
    static const bool enabled = [] {
        const char* value = std::getenv("DORIVAN_DEBUG");
        return value != nullptr && *value != '\0' && std::string(value) != "0";
    }();
    return enabled;
}

// One write per line, so lines of several threads never interleave.
void WriteLine(std::string line) {
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void DebugOutput(const char* format, ...) {
    if (!DebugEnabled() || format == nullptr) return;
    char text[4096];
    va_list args;
    va_start(args, format);
    // Text beyond 4095 bytes is cut, a final newline with it, which WriteLine then puts back.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    WriteLine(text);
}

void SetMessageBoxSink(MessageSink sink) { messageSink.store(sink); }

void MessageBox(std::string_view text) {
    WriteLine(std::string(text));
    if (MessageSink sink = messageSink.load()) sink(text);
}

}  // namespace platform
