// Reading the fisheye settings document with RapidXML.
#include "viewer/interaction/FisheyeSettingsDocument.h"

#include <rapidxml/rapidxml.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace viewer {

namespace {

// Turns a page's XML text into fisheye view changes: it strips backslashes, parses the rest, hands
// the root's Module and Mode to the property setters, then collects each setting's child elements
// into local values and applies them in one go. Each view goes to the view state first and to the
// connection only while a player is open. The helpers copy a value into a string because the C
// number functions need a terminator; text without a number reads as 0.
int Integer(const char* text, size_t size) { return std::atoi(std::string(text, size).c_str()); }
// Anything that is not a finite number reads as 0, so the texts written back stay numbers.
float Decimal(const char* text, size_t size) {
    // strtof accepts "nan", and "1e50" overflows float to infinity; both end up as 0.
    float value = std::strtof(std::string(text, size).c_str(), nullptr);
    return std::isfinite(value) ? value : 0.0f;
}

constexpr int kDoublePanoramaWall = 20;

}  // namespace

long SetFisheyeXML(std::string_view text, CFisheyeImpl& views, FisheyeConnection& conn, FisheyeProperties& props) {
    if (text.empty()) return 0;
    // Pages may escape the quotes; the backslashes go before parsing.
    std::vector<char> buffer;
    buffer.reserve(text.size() + 1);
    for (char c : text)
        if (c != '\\') buffer.push_back(c);
    // The terminator is not counted yet, so exactly 2047 characters pass, and so do 2100 of which
    // 60 are backslashes.
    if (buffer.size() > kFisheyeDocumentLimit) return 0;
    buffer.push_back('\0');

    // RapidXML parses in place and its nodes point into buffer, so buffer must outlive doc and
    // must not be resized from here on.
    rapidxml::xml_document<char> doc;
    try {
        doc.parse<0>(buffer.data());
    } catch (const rapidxml::parse_error&) {
        return 0;
    }
    // A text of nothing but backslashes parses without an error yet has no root.
    rapidxml::xml_node<char>* root = doc.first_node();
    if (!root) return 0;

    int documentMode = views.GetMode();
    for (auto* a = root->first_attribute(); a; a = a->next_attribute()) {
        std::string_view name(a->name(), a->name_size());
        if (name == "Module") props.PutFisheyeModule(Integer(a->value(), a->value_size()));
        else if (name == "Mode") {
            documentMode = Integer(a->value(), a->value_size());
            props.PutFisheyeMode(documentMode);
        }
    }

    bool connected = conn.HasPlayer();
    for (auto* setting = root->first_node(); setting; setting = setting->next_sibling("Setting")) {
        int index = -1;
        bool hasIndex = false;
        // If Index is repeated, the last one counts.
        for (auto* a = setting->first_attribute("Index"); a; a = a->next_attribute("Index")) {
            index = Integer(a->value(), a->value_size());
            hasIndex = true;
        }
        if (!hasIndex || index < 0) continue;

        // Values a setting leaves out are applied as these defaults: DefaultRotateX 2 alone
        // becomes the rotation (2, 1), and Pan alone brings tilt 0 and zoom 0 with it.
        float rotation[2] = {1.0f, 1.0f};
        float percent[2] = {0, 0};
        int percentZoom = 0;
        int panTilt[2] = {0, 0}, panTiltZoom = 0;
        bool positionGiven = false, rotationGiven = false, panTiltForm = false;
        for (auto* child = setting->first_node(); child; child = child->next_sibling()) {
            if (child->type() != rapidxml::node_element) continue;
            std::string_view name(child->name(), child->name_size());
            const char* v = child->value();
            size_t n = child->value_size();
            // DefaultPan or DefaultTilt puts the whole setting into the pan/tilt form, and Pan,
            // Tilt and Zoom beside them are then ignored. DefaultZoom alone does not switch the
            // form.
            if (name == "Pan") percent[0] = Decimal(v, n), positionGiven = true;
            else if (name == "Tilt") percent[1] = Decimal(v, n), positionGiven = true;
            else if (name == "Zoom") percentZoom = Integer(v, n), positionGiven = true;
            else if (name == "DefaultPan") panTilt[0] = Integer(v, n), positionGiven = panTiltForm = true;
            else if (name == "DefaultTilt") panTilt[1] = Integer(v, n), positionGiven = panTiltForm = true;
            else if (name == "DefaultZoom") panTiltZoom = Integer(v, n), positionGiven = true;
            else if (name == "DefaultRotateX") rotation[0] = Decimal(v, n), rotationGiven = true;
            else if (name == "DefaultRotateY") rotation[1] = Decimal(v, n), rotationGiven = true;
        }
        // This overrides only local values, after the children were read, so the document cannot
        // move view 1 away from tilt -8500 in mode 20.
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
                    // The double panorama modes are positioned by pan and tilt even in this form;
                    // the fractions are cut off for the player.
                    if (documentMode == 4 || documentMode == 7)
                        conn.SetFisheyePTZMoveTo(index, int(percent[0]), int(percent[1]), percentZoom);
                    else
                        conn.SetFisheyeImageWithPercent(index, percent[0], percent[1], percentZoom);
                    conn.ShowLastFrame();
                }
            }
            // Runs only with a position, so a setting that just rotates keeps the form the player
            // already uses.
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
