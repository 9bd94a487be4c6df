// Applying the fisheye settings document to the control's views and player.
#include "viewer/interaction/FisheyeSettingsApply.h"

#include "pipeline/fisheye/FisheyeSettingsDocument.h"

namespace viewer {

namespace {

// Parses a fisheye settings text and applies it in a fixed order: lens module and view mode
// through the property setters, then position and rotation view by view. Each accepted view value
// goes into the view state first and, when a player is open, on to the connection as well. The
// text is parsed in full before the first setter runs, so a refused one changes nothing.
constexpr int kDoublePanoramaWall = 20;

}  // namespace

long SetFisheyeXML(std::string_view text, CFisheyeImpl& views, FisheyeConnection& conn, FisheyeProperties& props) {
    const std::optional<pipeline::FisheyeDocument> document =
        pipeline::ReadFisheyeDocument(text, kFisheyeDocumentLimit);
    if (!document) return 0;

    // Without a Mode attribute the current mode decides how the view positions below are treated.
    int documentMode = views.GetMode();
    for (const auto& a : document->rootAttributes) {
        if (a.name == "Module") props.PutFisheyeModule(pipeline::FisheyeDocumentInteger(a.value));
        else if (a.name == "Mode") {
            documentMode = pipeline::FisheyeDocumentInteger(a.value);
            props.PutFisheyeMode(documentMode);
        }
    }

    bool connected = conn.HasPlayer();
    for (const pipeline::FisheyeDocumentView& setting : document->views) {
        const int index = setting.index;
        if (!setting.hasIndex || index < 0) continue;

        float rotation[2] = {setting.rotateX, setting.rotateY};
        float percent[2] = {setting.pan, setting.tilt};
        int percentZoom = setting.zoom;
        int panTilt[2] = {setting.defaultPan, setting.defaultTilt}, panTiltZoom = setting.defaultZoom;
        bool positionGiven = setting.positionGiven, rotationGiven = setting.rotationGiven;
        const bool panTiltForm = setting.panTiltForm;
        // In mode 20 view 1 gets tilt -8500 whatever the setting says, and positionGiven sends it
        // out even if the setting holds no position. The 512 in rotation[1] is used only when the
        // setting also gives a rotation.
        if (documentMode == kDoublePanoramaWall && index == 1) {
            panTilt[1] = -8500;
            panTiltZoom = 512;
            percent[1] = -8500.0f;
            rotation[1] = 512.0f;
            positionGiven = true;
        }
        // Views beyond the fourth have no place in the state or the player.
        if (index > 3) continue;
        if (positionGiven) {
            if (panTiltForm) {
                views.SetViewPosition(index, float(panTilt[0]), float(panTilt[1]), panTiltZoom, 1);
                if (connected) {
                    conn.SetFisheyePTZMoveTo(index, panTilt[0], panTilt[1], panTiltZoom);
                    conn.ShowLastFrame();
                    conn.UseFisheyePanTilt(1);
                }
            } else {
                views.SetViewPosition(index, percent[0], percent[1], percentZoom, 0);
                if (connected) {
                    // Modes 4 and 7 take the position as whole pan and tilt numbers: 120.7 goes to
                    // the player as 120, while the view state is handed the unrounded value.
                    if (documentMode == 4 || documentMode == 7)
                        conn.SetFisheyePTZMoveTo(index, int(percent[0]), int(percent[1]), percentZoom);
                    else
                        conn.SetFisheyeImageWithPercent(index, percent[0], percent[1], percentZoom);
                    conn.ShowLastFrame();
                }
            }
            // A setting with a rotation alone leaves the player's pan/tilt choice as it was.
            if (connected) conn.UseFisheyePanTilt(panTiltForm ? 1 : 0);
        }
        if (rotationGiven) {
            views.SetRotation(index, rotation[0], rotation[1]);
            if (connected) {
                conn.SetFisheyeRotationAngle(index, rotation[0], rotation[1]);
                conn.ShowLastFrame();
            }
        }
    }
    if (connected) conn.ShowLastFrame();
    return 1;
}

}  // namespace viewer
