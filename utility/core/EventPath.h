// The one path from a worker to a script event: a synchronous send to the
// control's window, whose thread fires the event. Features hold this
// interface rather than the control, so each can be driven alone in tests.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

// The control's window messages, WM_USER+500 plus these, one per event.
enum class Note : int {
    EventReceive = 0,
    Cpu = 1,
    Search = 2,
    ConvertStatus = 3,
    Ready = 4,
    ButtonClicked = 5,
    PtzChanged = 6,
    SystemLog = 7,
    WriteSystemLog = 8,
    TimeZone = 9,
    UploadImage = 10,
    SendImage = 11,
    AudioTransferFail = 12,
    GetNearTime = 13,
    UrlCommandReceive = 14,
    StopSearchEvent = 15,
    SearchDevice = 16,
    SnapshotFile = 17,
    SnapshotBuffer = 18,
};
constexpr int kNoteCount = 19;

class IEventPath {
public:
    virtual ~IEventPath() = default;
    // Returns once the window thread has fired the note's event; the text
    // stays the sender's. False, and nothing sent, once the control closes.
    virtual bool Send(Note note, const std::string& text, intptr_t number) = 0;
    virtual bool Closing() const = 0;
};

}  // namespace korvane
