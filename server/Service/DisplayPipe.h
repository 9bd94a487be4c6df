// The display commands sent to each screen's display program over its pipe
// "\\.\Pipe\WallPipe<n>", and the start of that program ("vantrel" in the
// host program's folder) when nobody listens there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Pipe.h"

namespace wall {

struct SystemConfig;

// The verbs of a display command, each with its comma. A command is the verb,
// the payload and, for a duration of 1 or more, "," and the duration.
namespace DisplayCommand {
inline constexpr std::string_view kUpdate = "UPDATE,";
inline constexpr std::string_view kSet = "SET,";
inline constexpr std::string_view kDelete = "DELETE,";
inline constexpr std::string_view kDeleteAll = "DELETEALL,";
inline constexpr std::string_view kEnlargeWindow = "ENLARGEWINDOW,";

// verb + payload, then "," and the duration when it is 1 or more.
std::string Make(std::string_view verb, std::string_view payload, long long duration = 0);
// "ENLARGEWINDOW,%d" (0 when no window was given).
std::string EnlargeWindow(long long windowId);
}  // namespace DisplayCommand

// The program file started for a screen, in the host program's folder.
inline constexpr const char* kDisplayProgramName = "vantrel";

// "\\.\Pipe\WallPipe%d" with the screen id.
std::string DisplayPipeName(int screenId);

// Writes `command` to the screen's pipe as one message. 1 when the whole text
// went out, 0 otherwise (no program, busy pipe, over 65,535 bytes, a screen
// id outside 1..256). `outcome`, when given, tells which.
int SendPipeCommand(std::string_view command, int screenId, platform::PipeSendResult* outcome = nullptr);

// Starts the screen's display program as "<host folder>/vantrel <id>
// \\.\Pipe\WallPipe<id>", then waits 100 ms. Called after SendPipeCommand
// returned 0; it starts nothing
//  - when this thread's last write to that screen found the pipe busy, the
//    message too large, or failed otherwise: only a pipe nobody listens on
//    means no program is running;
//  - while a program started for that screen is still coming up (running
//    and not yet reached by a write, for at most kDisplayStartGraceSeconds);
//  - for a screen id outside 1..256.
// `hostFolder` empty means the host program's folder.
void StartDisplayProgram(const SystemConfig& config, int screenId);
void StartDisplayProgram(std::string_view hostFolder, int screenId);

inline constexpr int kDisplayStartWaitMs = 100;
inline constexpr int kDisplayStartGraceSeconds = 30;

// For tests: the pid of the program last started for the screen while it
// runs, else 0.
int DisplayProgramPid(int screenId);

}  // namespace wall
