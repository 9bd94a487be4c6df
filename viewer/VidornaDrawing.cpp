// What the control draws: the title bar on the window thread, the overlays over every picture.
#include "viewer/VidornaCtrl.h"

#include <cairo.h>

#include <cstdio>

#include "pipeline/render/TextBurn.h"
#include "viewer/ControlHooks.h"
#include "viewer/VidornaShared.h"

namespace viewer {

using namespace platform::com;

// Decides between the alert colours and the ordinary ones for the title bar. An alarm needs a live
// connection with title events switched on, and media types marked as server playback do not raise
// one. Past that test, one active source out of five is enough: PIR, digital input, a lost
// channel, video loss or an active motion region.
bool CVidornaCtrl::TitleShowsAlarm() const {
    if (networkStatus != kConnected || !titleEventOn || engine::kinds::ViewerKindOf(mediaType).serverPlayback)
        return false;
    bool channelGone = false;
    // Folds the per-channel flags into one; a single lost channel is enough. Once channelGone is
    // true the remaining flags are no longer read.
    for (const auto& lost : channelLost) channelGone = channelGone || lost;
    return pirActive || diActive || channelGone || videoLossShown || motion.AnyRegionActive();
}

// Works out colours, text and icons for one drawing of the title bar. PaintIdle and DrawOverlays
// both use it, so it may run on the window thread or during the player's drawing, and it takes the
// text locks itself. It also changes state: it stores the finished line for TitleLine and takes
// down an expired snapshot icon.
void CVidornaCtrl::FillTitleLook(TitleBarLook& look) {
    // The alert outranks selection: a selected control with an active alarm shows Alert, not
    // Active.
    look.colours = TitleShowsAlarm() ? TitleColours::Alert
                                     : (controlSelected ? TitleColours::Active : TitleColours::Inactive);
    {
        // Held while the line is put together, so the title, time and zone texts cannot change
        // between one append and the next. While disconnecting the line stays empty; otherwise it
        // is the title, three spaces, then the time if shown, and the zone for server playback.
        std::lock_guard guard(titleTextLock);
        look.line.clear();
        if (networkStatus != kDisconnecting) {
            look.line.append(titleBarText).append("   ");
            if (!timeText.empty() && timeShown) {
                look.line += timeText;
                if (engine::kinds::ViewerKindOf(mediaType).serverPlayback && gmtOffsetShown) look.line += zoneText;
            }
        }
    }
    {
        // Taken after titleTextLock has been released, so the two locks are never nested here and
        // no order between them has to be kept.
        std::lock_guard guard(titleLineLock);
        titleLine.assign(look.line);
    }
    // The order of the tests matters: without a connection the other two flags are not consulted,
    // and with one, a switched-off stream icon or lost video rules out Streaming.
    if (networkStatus != kConnected)
        look.stateIcon = IconPicture::NotConnected;
    else if (!streamIconOn || videoLost)
        look.stateIcon = IconPicture::NoPicture;
    else
        look.stateIcon = IconPicture::Streaming;
    // This is the default for the second icon. A recent snapshot may replace it below, and once
    // that icon expires this choice shows again in the same drawing.
    look.secondIcon = recordStatus ? IconPicture::Recording : IconPicture::NotConnected;
    if (snapshotIconOn) {
        // The first drawing after five seconds takes the icon down.
        if (platform::MonotonicMs() - snapshotTick >= kSnapshotIconMs)
            snapshotIconOn = false;
        else
            look.secondIcon = IconPicture::SnapshotTaken;
    }
}

// Paints the window without the player's picture: optional black area, title bar, then border,
// each over the one before. It does its own locking of the surface and presents the result.
void CVidornaCtrl::PaintIdle(bool fillVideoArea) {
    platform::SurfaceAccess access = window->LockSurface();
    // Without a surface there is nothing to draw on; returning here also skips FillTitleLook, so
    // the stored title line stays as it was.
    if (!access.Surface()) return;
    TitleBarLook look;
    FillTitleLook(look);
    cairo_t* cr = cairo_create(access.Surface());
    if (fillVideoArea && !layout.renderRect.IsEmpty()) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_rectangle(cr, layout.renderRect.left, layout.renderRect.top, layout.renderRect.Width(),
                        layout.renderRect.Height());
        cairo_fill(cr);
    }
    DrawTitleBar(cr, layout, look, idleTitleBar);
    if (borderOn) DrawBorder(cr, layout.renderRect, borderWidth, borderColour);
    // The cairo context refers to the surface, so it has to go before the access to that surface
    // is given up on the next line.
    cairo_destroy(cr);
    // Replacing the access with an empty one ends the hold on the surface now and not at the end
    // of the function, so Present does not run while it is still held.
    access = platform::SurfaceAccess({}, nullptr);
    window->Present();
}

void CVidornaCtrl::DrawOverlays(cairo_t* cr) {
    // The player calls this inside its drawing, under its own picture lock:
    // each piece of state is copied under its lock and the drawing (which
    // calls into the interaction parts) holds none of the control's.
    OverlayCopy& copy = overlayCopy;
    {
        std::lock_guard guard(layoutLock);
        // overlayCopy is a member, so its strings and vectors can keep their storage from one
        // picture to the next. The copy gives the whole drawing one consistent layout even if the
        // window is resized meanwhile.
        copy.layout = layout;
    }
    const VideoLayout& laid = copy.layout;
    if (borderOn) DrawBorder(cr, laid.renderRect, borderWidth, borderColour);
    bool regionsDrawn = false;
    // DrawInteraction changes pen width, colour and font size and has several early returns; the
    // save and restore around it keep those settings from leaking into the texts and title bar.
    cairo_save(cr);
    DrawInteraction(cr, laid, regionsDrawn);
    cairo_restore(cr);
    if (networkStatus == kConnected && !motion.RegionEditing()) DrawRegionTexts(cr, copy);
    // In full screen there is no title bar, so FillTitleLook is not run from here either: the line
    // TitleLine returns is not refreshed and a snapshot icon does not expire until a later
    // drawing.
    if (!fullScreenOn) {
        FillTitleLook(copy.title);
        DrawTitleBar(cr, laid, copy.title, copy.titleBar);
    }
    // Comes last so the lines lie on top of everything else, and after DrawRegionTexts so that the
    // text sizes they report are those of this same picture.
    if (ptzDiagnosticsShown || textDiagnosticsShown) {
        FillDiagnosticsLines(copy.diagnostics);
        DrawDiagnostics(cr, copy.diagnostics);
    }
    pictureDrawn = true;
}

// Expects copy.layout to have been filled by the caller. Time and regions are copied under their
// own locks, one after the other, and the drawing itself holds neither.
void CVidornaCtrl::DrawRegionTexts(cairo_t* cr, OverlayCopy& copy) {
    if (textRegionsUsed == 0) return;
    {
        std::lock_guard guard(titleTextLock);
        copy.time = timePieces;
    }
    {
        std::lock_guard guard(textRegionLock);
        copy.regions = textRegions;
    }
    const VideoLayout& laid = copy.layout;
    // In full screen the regions lie over the full-screen picture, in
    // that window's own pixels (no title bar above it).
    const bool full = fullScreenOn != 0;
    const Box& area = full ? laid.fullScreenArea : laid.videoArea;
    double scaleX = laid.scaleX, scaleY = laid.scaleY;
    int right = laid.clientWidth, bottom = laid.clientHeight;
    if (full) {
        // Full screen has its own scale, area size over picture size: an area 1920 wide over a
        // picture 960 wide gives 2.0. With no picture size known yet the division is skipped and
        // the windowed scale stays.
        if (laid.pictureWidth > 0 && laid.pictureHeight > 0) {
            scaleX = double(area.width) / laid.pictureWidth;
            scaleY = double(area.height) / laid.pictureHeight;
        }
        cairo_surface_t* target = cairo_get_target(cr);
        right = cairo_image_surface_get_width(target);
        bottom = cairo_image_surface_get_height(target);
        // cairo reports a width and height of 0 for a target that is not an image surface. The far
        // edges of the area then serve as the limits.
        if (right <= 0 || bottom <= 0) right = area.x + area.width, bottom = area.y + area.height;
    }
    for (const TextRegion& region : copy.regions)
        if (!region.text.empty()) {
            textDiagnostics[0] = area.width;
            textDiagnostics[1] = area.height;
            // Below a height of 240 the reported size shrinks in proportion: font size 20 in an
            // area 120 high gives 20 * 120 / 240 = 10. With several regions in use, the last one
            // that has text decides what the diagnostics show.
            textDiagnostics[2] = area.height < 240 ? region.fontSize * area.height / 240 : region.fontSize;
        }
    DrawTextRegions(cr, copy.regions, area, laid.pictureWidth, laid.pictureHeight, scaleX, scaleY, right, bottom,
                    copy.time);
}

std::vector<std::string> CVidornaCtrl::DiagnosticsLines() {
    std::vector<std::string> lines;
    FillDiagnosticsLines(lines);
    return lines;
}

// Fills the caller's vector according to the two diagnostics switches: seven lines for PTZ, five
// for text, so between none and twelve. DrawOverlays passes the same vector for every picture,
// while DiagnosticsLines passes a fresh one.
void CVidornaCtrl::FillDiagnosticsLines(std::vector<std::string>& lines) {
    // Lines already there are written over, keeping their storage.
    size_t used = 0;
    auto add = [&](const char* text) {
        if (used < lines.size())
            lines[used].assign(text);
        else
            lines.emplace_back(text);
        ++used;
    };
    // One buffer serves all lines, since add copies the text out before the next line is
    // formatted. snprintf cuts a longer line at 159 characters.
    char text[160];
    if (ptzDiagnosticsShown) {
        std::snprintf(text, sizeof text, "DigitalZoom (L: %d, T: %d, W: %d, H: %d)", lastDigitalZoom[0],
                      lastDigitalZoom[1], lastDigitalZoom[2], lastDigitalZoom[3]);
        add(text);
        std::snprintf(text, sizeof text, "Speed (Pan: %d, Tilt: %d, Zoom: %d)", ptzSpeedPan, ptzSpeedTilt,
                      ptzSpeedZoom);
        add(text);
        std::snprintf(text, sizeof text, "Mouse Speed (Pan: %d, Tilt: %d, Move: %d)", mouseSpeedPan,
                      mouseSpeedTilt, mouseSpeedMove);
        add(text);
        for (int view = 1; view <= 4; ++view) {
            float x = 0, y = 0;
            int zoom = 0;
            // Views are numbered from 1 in the text but from 0 in the call. The variables are set
            // to zero afresh for each view, so no figure carries over from the previous one.
            fisheye.GetViewPosition(view - 1, x, y, zoom, 0);
            std::snprintf(text, sizeof text, "Fisheye %d Position (Pan: %f, Tilt: %f, Zoom: %d)", view, double(x),
                          double(y), zoom);
            add(text);
        }
    }
    if (textDiagnosticsShown) {
        const int values[] = {textDiagnostics[0], textDiagnostics[1], textDiagnostics[2], fisheyeWidth, fisheyeHeight};
        // Paired with values by index, so the two arrays must keep the same order and length. Each
        // entry is used as a format and must take exactly one int.
        static constexpr const char* kFormats[] = {"Width = %d", "Height = %d", "OSD Size = %d",
                                                   "Fisheye Video Width = %d", "Fisheye Video Height = %d"};
        for (size_t i = 0; i < std::size(values); ++i) {
            std::snprintf(text, sizeof text, kFormats[i], values[i]);
            add(text);
        }
    }
    // Drops lines left from a longer earlier fill: with PTZ diagnostics just switched off, twelve
    // lines become five.
    lines.resize(used);
}

std::string CVidornaCtrl::TitleLine() const {
    // The returned string is copied before the guard is released, so the caller owns a text that
    // later drawings cannot change.
    std::lock_guard guard(titleLineLock);
    return titleLine;
}

std::string CVidornaCtrl::TimeText() const {
    // Gives the time text whether or not it is shown in the title bar; timeShown is not looked at
    // here.
    std::lock_guard guard(titleTextLock);
    return timeText;
}

// ---- drawing over the picture ----

void CVidornaCtrl::DrawInteraction(cairo_t* cr, const VideoLayout& laid, bool& regionsDrawn) {
    // Set before any of the early returns below, so the caller's flag has a defined value on every
    // path.
    regionsDrawn = false;
    const bool connected = networkStatus == kConnected;
    auto pen = [cr](double width, double r, double g, double b) {
        cairo_set_line_width(cr, width);
        cairo_set_source_rgb(cr, r, g, b);
    };
    auto outline = [cr](const AreaRect& r) {
        // The half-pixel offset centres a thin line on pixels and keeps it sharp. With left 10 and
        // width 10 the path runs from 10.5 to 19.5, so a pen of width 1 covers columns 10 to 19
        // exactly.
        cairo_rectangle(cr, r.left + 0.5, r.top + 0.5, r.Width() - 1, r.Height() - 1);
        cairo_stroke(cr);
    };
    // Region editing takes over the overlay: this branch always returns, so alarm frames,
    // thumbnail and pointer marks are not drawn. Without a connection the loop does not run and
    // nothing is drawn at all.
    if (motion.RegionEditing()) {
        // The editing look: outline, top band, the two boxes and the number.
        pen(1, 1, 0, 0);
        for (int n = 1; n <= motion.RegionCount() && connected; ++n) {
            const MotionRegion& region = motion.Region(n);
            int dx = 0, dy = 0;
            // The skip has to come before cairo_save, otherwise a skipped region would leave a
            // save without its restore.
            if (!region.enable || !QuadShift(n, dx, dy)) continue;
            // Each region is shifted inside its own save and restore; without them the
            // translations would add up from one region to the next.
            cairo_save(cr);
            cairo_translate(cr, dx, dy);
            const AreaRect& r = region.editRect;  // where the mouse left it
            outline(r);
            cairo_move_to(cr, r.left, region.topBand.bottom + 0.5);
            cairo_line_to(cr, r.right, region.topBand.bottom + 0.5);
            cairo_stroke(cr);
            for (const AreaRect& box : {region.topRightBox, region.bottomRightBox}) {
                cairo_rectangle(cr, box.left + 1, box.top + 1, box.Width() - 2, box.Height() - 2);
                cairo_fill(cr);
            }
            const AreaRect& box = region.topRightBox;
            cairo_move_to(cr, box.left, box.top);
            cairo_line_to(cr, box.right, box.bottom);
            cairo_move_to(cr, box.right, box.top);
            cairo_line_to(cr, box.left, box.bottom);
            cairo_stroke(cr);
            // One digit: there are at most four regions.
            const int shown = IsQuadServer() && quadDeviceMode == quadmode::kSingle ? 1 : n;
            const char number[2] = {static_cast<char>('0' + shown % 10), '\0'};
            cairo_move_to(cr, region.topBand.left + 2, region.topBand.bottom - 2);
            cairo_set_font_size(cr, 12);
            {
                // The text lock is held for the one call that shows the digit and let go at the
                // end of this small block, so other text drawing waits as briefly as possible.
                const auto held = pipeline::render::LockText();
                cairo_show_text(cr, number);
            }
            cairo_restore(cr);
        }
        return;
    }
    if (fisheye.IsEditing()) {
        if (!connected) return;
        pen(2, 1, 0, 0);
        fisheye.DrawCircle(cr);
        pen(1, 1, 0, 0);
        fisheye.DrawHandles(cr);
        fisheye.DrawCentreMark(cr);
        return;
    }
    const bool zoomed = zoomApplied && digitalPtz.IsZoomed();
    const bool editorShows = roiSet.IsShown(0) || roiSet.IsShown(1);
    const bool editorEdits = roiSet.IsAddMode(0) || roiSet.IsAddMode(1) || roiSet.IsEditMode(0) || roiSet.IsEditMode(1);
    // The editing case is settled here and returns, so the editor test at the end of the function
    // is reached just when regions are shown but not being edited.
    if (editorShows && editorEdits) {
        if (!zoomed) roiSet.DrawRegions(cr);
        regionsDrawn = true;
        return;
    }
    if (pirEventsOn && pirActive) {
        const Box& a = laid.videoArea;
        pen(2, 1, 0, 0);
        // A pen of width 2 reaches one pixel to either side of the path. Insetting by 1 therefore
        // keeps the whole frame inside the video area: at x 0 the line covers 0 to 2.
        cairo_rectangle(cr, a.x + 1, a.y + 1, a.width - 2, a.height - 2);
        cairo_stroke(cr);
    }
    if (motion.MotionEventsOn() && !videoLossShown && !zoomed && !fisheye.IsEnabled() && connected) {
        pen(2, 1, 0, 0);
        for (int n = 1; n <= motion.RegionCount(); ++n) {
            const MotionRegion& region = motion.Region(n);
            int dx = 0, dy = 0;
            // Regions count from 1 and channels from 0, so region 1 reads channelLost[0] and
            // region 4 reads channelLost[3]. The mask keeps the index within 0 to 3.
            if (!region.enable || !motion.RegionActive(n) || channelLost[(n - 1) & 3] || !QuadShift(n, dx, dy))
                continue;
            const AreaRect& r = region.rect;
            // Alarm frames use region.rect, not the editRect of the editing look, and add the
            // shift to the coordinates instead of moving the whole context.
            outline({r.left + dx, r.top + dy, r.right + dx, r.bottom + dy});
        }
    }
    if (digitalMouseOn && pipSettingOn && zoomApplied && laid.pictureWidth > 10) {
        // The player learns of the thumbnail on the window thread: this
        // thread must never wait for the player's lock.
        const bool shown = !emptyPicture;
        // The exchange stores the new state and returns the old one in a single step, so a message
        // is posted when the state changes and not for every picture.
        if (pipPlayerShown.exchange(shown) != shown) window->Post(message::kPipSize, shown ? 1 : 0, 0);
        if (shown) {
            pipFrameShown = true;
            pen(2, 1, 0, 0);
            outline(digitalPtz.PipFrame());
        }
    }
    if (ptzKeysOn) {
        // The drag points are read once into locals, so the cross and the line drawn below start
        // from the same values even if the mouse moves on during the drawing.
        const int sx = dragStartX, sy = dragStartY, cx = dragX, cy = dragY;
        auto cross = [cr](int x, int y) {
            cairo_move_to(cr, x - 10, y);
            cairo_line_to(cr, x + 10, y);
            cairo_move_to(cr, x, y - 10);
            cairo_line_to(cr, x, y + 10);
            cairo_stroke(cr);
        };
        pen(2, 1, 0, 0);
        if ((mousePtzOn || absPositionOn) && !fisheye.IsEnabled() && !emptyPicture) {
            // A drag steered by direction shows a cross where it began and a line to the pointer.
            // In the other case, absolute positioning or the ePTZ mode, only the pointer's
            // position matters and gets the cross.
            if (mousePtzOn && quadDeviceMode != quadmode::kEptz) {
                if (dragging) {
                    cross(sx, sy);
                    cairo_move_to(cr, sx, sy);
                    cairo_line_to(cr, cx, cy);
                    cairo_stroke(cr);
                }
            } else if (dragging) {
                cross(cx, cy);
            }
        }
        if (fisheye.IsEnabled() && fisheye.IsWorkerRunning()) {
            if (dragging && !fisheye.PanoramaFocused() && !emptyPicture) {
                if (absPositionOn) {
                    cross(cx, cy);
                } else {
                    cairo_move_to(cr, sx, sy);
                    cairo_line_to(cr, cx, cy);
                    cairo_stroke(cr);
                }
            }
            pen(2, 1, 222.0 / 255, 0);
            // Outside the dragging test, so the focus frames stay visible while the mouse is idle,
            // and drawn after the drag marks so they lie on top.
            fisheye.DrawFocusFrames(cr);
        }
    }
    if (editorShows && !zoomed) {
        roiSet.DrawRegions(cr);
        regionsDrawn = true;
    }
}

}  // namespace viewer
