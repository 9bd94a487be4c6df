// The viewer control as its interaction components see it: their events,
// the digital zoom hook, the fisheye switches and property setters, and the
// snapshot's host.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/system/System.h"
#include "viewer/VidornaCtrl.h"
#include "viewer/interaction/FisheyeSettingsApply.h"

namespace viewer {

// Identifies the timer that ShowSnapshotIcon starts on the control's window; whatever handles the
// window's timers must tell it apart by this number.
inline constexpr uintptr_t kSnapshotIconTimer = 1000;
inline constexpr uint32_t kSnapshotIconMs = 5000;

// The control as its components see it: their events, the digital zoom
// hook, the fisheye switches and property setters, and the snapshot's host.
class CVidornaCtrl::Hooks final : public RegionEventSink,
                                  public DigitalPtzHost,
                                  public FisheyeControl,
                                  public FisheyeProperties,
                                  public SnapshotHost {
public:
    // Keeps only a reference, so the control must outlive its hooks.
    explicit Hooks(CVidornaCtrl& control) : c(control) {}

    // Like the other events fired here, this one puts the control's ID word first, ahead of the
    // component's own values. Hosts receive arguments by position, so the order and count must
    // agree with the event's row in kControlEvents: three here.
    void OnROICountChanged(int type, int count) override {
        c.Fire(kOnROICountChanged, {Variant::FromLong(c.IdWord()), Variant::FromLong(type), Variant::FromLong(count)});
    }
    // Eight arguments with the ID word: button, position, region type and index, then the two edge
    // flags.
    void OnROIMouseKeyUp(int button, int x, int y, int type, int index, int isTop, int isBottom) override {
        c.Fire(kOnROIMouseKeyUp, {Variant::FromLong(c.IdWord()), Variant::FromLong(button), Variant::FromLong(x), Variant::FromLong(y), Variant::FromLong(type), Variant::FromLong(index),
                                  Variant::FromLong(isTop), Variant::FromLong(isBottom)});
    }
    void OnROIFocus(int button, int type, int index, int isTop, int isBottom) override {
        c.Fire(kOnROIFocus, {Variant::FromLong(c.IdWord()), Variant::FromLong(button), Variant::FromLong(type), Variant::FromLong(index), Variant::FromLong(isTop), Variant::FromLong(isBottom)});
    }
    void OnROINoFocus(int button, int flag) override {
        c.Fire(kOnROINoFocus, {Variant::FromLong(c.IdWord()), Variant::FromLong(button), Variant::FromLong(flag)});
    }

    // The last parameter is not passed on; the control's own method takes just the rectangle and
    // the mode.
    void ApplyDigitalZoom(int x, int y, int w, int h, int mode, int) override { c.ApplyDigitalZoom(x, y, w, h, mode); }
    // Only resets the control's flag; nothing is repainted from here.
    void ClearZoomMarker() override { c.pipFrameShown = false; }

    bool EmptyPicture() override { return c.emptyPicture; }
    bool PtzKeysOn() override { return c.ptzKeysOn; }
    bool DigitallyZoomed() override { return c.digitalPtz.IsZoomed(); }
    bool FisheyeAsDigital() override { return c.fisheyeAsDigital; }
    void SetFisheyeAsDigital(bool on) override { c.fisheyeAsDigital = on; }
    // The control has separate methods for on and off, so the flag is turned into a choice between
    // them.
    void EnableMouseDigitalPTZ(bool on) override {
        if (on)
            c.EnableMouseDigitalPTZ();
        else
            c.DisableMouseDigitalPTZ();
    }
    long DigitalPtzCommand(std::string_view name, int p1, int p2) override {
        return c.DigitalPTZMove(std::string(name), p1, p2);
    }
    void FireFisheyeSettingChange() override { c.Fire(kOnFisheyeSettingChange, {Variant::FromLong(c.IdWord())}); }
    // Fires directly on the calling thread, without posting a window message first, so a caller on
    // a worker thread has to get to the window thread by itself.
    void FireFisheyeToDigital(int view, int kind, int isDigital) override {
        c.Fire(kOnFisheyeToDigital, {Variant::FromLong(c.IdWord()), Variant::FromLong(view), Variant::FromLong(kind), Variant::FromLong(isDigital)});
    }

    void PutFisheyeModule(int module) override { c.SetFisheyeModule(module); }
    void PutFisheyeMode(int mode) override { c.SetFisheyeMode(mode); }

    // An open connection is not enough: it may still be open while a disconnect is under way, and
    // no snapshot is to begin then. The connection pointer is used without a test, so it must be
    // set by this time.
    bool CanSnapshot() override { return c.conn->IsOpen() && c.networkStatus != kDisconnecting; }
    std::string Snapshot2(int format, const std::string& caption, int timeFormat, const std::string& folder) override {
        return c.conn->Snapshot2(format, caption, timeFormat, folder);
    }
    // Posted rather than fired, so the event goes out on the window thread. The word is passed on
    // as it comes: the caller must already have packed the control's ID into the low 16 bits and
    // the value into the high 16.
    void PostSaveImage(uint32_t word) override { c.PostToWindow(message::kImageSaved, word); }
    // The flag and start tick are set before any painting, so an idle repaint made here already
    // sees the icon as on. That repaint happens only once the layout exists and no picture is
    // running.
    void ShowSnapshotIcon() override {
        c.snapshotIconOn = true;
        c.snapshotTick = platform::MonotonicMs();
        c.window->SetTimer(kSnapshotIconTimer, kSnapshotIconMs);
        if (c.layout.laidOut && !c.pictureRunning) c.PaintIdle(false);
    }
    // The line goes through "%s", so percent signs in it are printed and not read as format
    // directives.
    void ReportError(const std::string& line) override { std::fprintf(stderr, "%s\n", line.c_str()); }

private:
    CVidornaCtrl& c;
};

}  // namespace viewer
