// Debugger output and message boxes: both become lines on standard error.
// Debugger output appears only when DORIVAN_DEBUG is set; a message box line
// always appears, is also handed to the sink a library installs (the wall
// server's debug trace), and never blocks.
#pragma once

#include <string_view>

namespace platform {

void DebugOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));

using MessageSink = void (*)(std::string_view text);
void SetMessageBoxSink(MessageSink sink);
void MessageBox(std::string_view text);

}  // namespace platform
