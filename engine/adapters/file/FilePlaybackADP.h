// What the file playback adapters (RAW, RAW over FTP, AVI) share: the
// adapter operations of a file source, declared once here and handed to the
// adapter's reader. A reader offers SetMediaConfig, Open, Close and the
// frame steps it can take; a step it does not offer answers -1 (nothing
// that way), and the times it does not keep answer as the adapter base does.
#pragma once

#include "engine/adapters/base/BasADPObject.h"

namespace engine {

template <class FileReader>
class CFilePlaybackADP : public CBasADPObject {
public:
    ~CFilePlaybackADP() override { reader_.Close(); }

    void XSetMediaConfig4(const MediaConfig* config) override {
        if (config) reader_.SetMediaConfig(*config);
    }
    bool XConnect() override { return reader_.Open(); }
    void XDisconnect() override { reader_.Close(); }
    // A file plays as it is read: there is no stream to start or stop.
    bool XStartStreaming() override { return true; }
    void XStopStreaming() override {}

    int XGetNextFrame(int* type, void* buffer, int size) override {
        if constexpr (requires { reader_.NextFrame(type, buffer, size); })
            return Fetched(reader_.NextFrame(type, buffer, size));
        return -1;
    }
    int XGetNextFrame2(int* type, FrameHeader** frame, int* capacity) override {
        if constexpr (requires { reader_.NextFrameInPlace(type, frame, capacity); })
            return Fetched(reader_.NextFrameInPlace(type, frame, capacity));
        return -1;
    }
    int XGetNextIFrame(void* buffer, int size) override {
        if constexpr (requires { reader_.NextKeyFrame(buffer, size); })
            return Fetched(reader_.NextKeyFrame(buffer, size));
        return -1;
    }
    int XGetNextIFrame2(FrameHeader** frame, int* capacity) override {
        if constexpr (requires { reader_.NextKeyFrameInPlace(frame, capacity); })
            return Fetched(reader_.NextKeyFrameInPlace(frame, capacity));
        return -1;
    }
    int XGetPrevFrame(int* type, void* buffer, int size) override {
        if constexpr (requires { reader_.PrevFrame(type, buffer, size); })
            return Fetched(reader_.PrevFrame(type, buffer, size));
        return -1;
    }
    int XGetPrevFrame2(int* type, FrameHeader** frame, int* capacity) override {
        if constexpr (requires { reader_.PrevFrameInPlace(type, frame, capacity); })
            return Fetched(reader_.PrevFrameInPlace(type, frame, capacity));
        return -1;
    }
    int XGetPrevIFrame(void* buffer, int size) override {
        if constexpr (requires { reader_.PrevKeyFrame(buffer, size); })
            return Fetched(reader_.PrevKeyFrame(buffer, size));
        return -1;
    }
    int XGetPrevIFrame2(FrameHeader** frame, int* capacity) override {
        if constexpr (requires { reader_.PrevKeyFrameInPlace(frame, capacity); })
            return Fetched(reader_.PrevKeyFrameInPlace(frame, capacity));
        return -1;
    }

    // Times in seconds: local ones with the recording's zone, UTC ones without.
    int XGetBeginTime() override {
        if constexpr (requires { reader_.BeginTimeLocal(); }) return static_cast<int>(reader_.BeginTimeLocal());
        return CBasADPObject::XGetBeginTime();
    }
    int XGetBeginTimeUTC() override {
        if constexpr (requires { reader_.BeginTimeUtc(); }) return static_cast<int>(reader_.BeginTimeUtc());
        return CBasADPObject::XGetBeginTimeUTC();
    }
    int XGetEndTime() override {
        if constexpr (requires { reader_.EndTimeLocal(); }) return static_cast<int>(reader_.EndTimeLocal());
        return CBasADPObject::XGetEndTime();
    }
    int XGetEndTimeUTC() override {
        if constexpr (requires { reader_.EndTimeUtc(); }) return static_cast<int>(reader_.EndTimeUtc());
        return CBasADPObject::XGetEndTimeUTC();
    }
    bool XSetCurrentTime(int seconds) override {
        if constexpr (requires { reader_.SeekLocal(seconds); }) return reader_.SeekLocal(seconds);
        return CBasADPObject::XSetCurrentTime(seconds);
    }
    bool XSetCurrentTimeUTC(int seconds) override {
        if constexpr (requires { reader_.SeekUtc(seconds); }) return reader_.SeekUtc(seconds);
        return CBasADPObject::XSetCurrentTimeUTC(seconds);
    }
    int XGetCurrentTime() override {
        if constexpr (requires { reader_.CurrentTimeLocal(); }) return static_cast<int>(reader_.CurrentTimeLocal());
        return CBasADPObject::XGetCurrentTime();
    }
    int XGetCurrentTimeUTC() override {
        if constexpr (requires { reader_.CurrentTimeUtc(); }) return static_cast<int>(reader_.CurrentTimeUtc());
        return CBasADPObject::XGetCurrentTimeUTC();
    }

    FileReader& Reader() { return reader_; }

protected:
    // Every result of a frame step the reader took passes here; a source
    // that is still arriving turns its "not yet" and "failed" into a pause
    // and a status.
    virtual int Fetched(int result) { return result; }

    FileReader reader_;
};

}  // namespace engine
