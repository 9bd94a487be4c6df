// Reading the fisheye settings document with RapidXML.
#include "pipeline/fisheye/FisheyeSettingsDocument.h"

#include <rapidxml/rapidxml.hpp>

#include <cmath>
#include <cstdlib>

namespace pipeline {

namespace {

// The copy into a string supplies the terminator strtof needs, since a string_view has none of its
// own. Reading stops at the first character that does not fit: "12.5x" gives 12.5, and "abc",
// "nan" and the overflowing "1e99" all give 0.
float Decimal(std::string_view text) {
    float value = std::strtof(std::string(text).c_str(), nullptr);
    return std::isfinite(value) ? value : 0.0f;
}

// Both views point into the parsed buffer, so whatever leaves ReadFisheyeDocument must be copied
// into strings or numbers first.
std::string_view Name(const rapidxml::xml_base<char>* node) { return {node->name(), node->name_size()}; }
std::string_view Value(const rapidxml::xml_base<char>* node) { return {node->value(), node->value_size()}; }

}  // namespace

int FisheyeDocumentInteger(std::string_view text) { return std::atoi(std::string(text).c_str()); }

std::optional<FisheyeDocument> ReadFisheyeDocument(std::string_view text, size_t limit) {
    if (text.empty()) return std::nullopt;
    std::vector<char> buffer;
    buffer.reserve(text.size() + 1);
    for (char c : text)
        if (c != '\\') buffer.push_back(c);
    if (buffer.size() > limit) return std::nullopt;
    // RapidXML needs a zero-terminated, writable text because it parses in place. The terminator
    // is added after the limit check, so it does not count towards the limit. From here on the
    // buffer must not grow: the nodes of doc point into it.
    buffer.push_back('\0');

    rapidxml::xml_document<char> doc;
    try {
        doc.parse<0>(buffer.data());
    } catch (const rapidxml::parse_error&) {
        return std::nullopt;
    }
    rapidxml::xml_node<char>* root = doc.first_node();
    if (!root) return std::nullopt;

    FisheyeDocument document;
    for (auto* a = root->first_attribute(); a; a = a->next_attribute())
        document.rootAttributes.push_back({std::string(Name(a)), std::string(Value(a))});

    for (auto* setting = root->first_node(); setting; setting = setting->next_sibling("Setting")) {
        FisheyeDocumentView view;
        for (auto* a = setting->first_attribute("Index"); a; a = a->next_attribute("Index")) {
            view.index = FisheyeDocumentInteger(Value(a));
            view.hasIndex = true;
        }
        for (auto* child = setting->first_node(); child; child = child->next_sibling()) {
            // The text between tags is a node of its own without a name; only elements carry
            // settings.
            if (child->type() != rapidxml::node_element) continue;
            const std::string_view name = Name(child);
            const std::string_view value = Value(child);
            // A repeated element overwrites the earlier one, and an empty element still sets its
            // flag, with the value 0. DefaultZoom alone leaves panTiltForm false, because a zoom
            // does not tell which of the two position forms is meant.
            if (name == "Pan") view.pan = Decimal(value), view.positionGiven = true;
            else if (name == "Tilt") view.tilt = Decimal(value), view.positionGiven = true;
            else if (name == "Zoom") view.zoom = FisheyeDocumentInteger(value), view.positionGiven = true;
            else if (name == "DefaultPan")
                view.defaultPan = FisheyeDocumentInteger(value), view.positionGiven = view.panTiltForm = true;
            else if (name == "DefaultTilt")
                view.defaultTilt = FisheyeDocumentInteger(value), view.positionGiven = view.panTiltForm = true;
            else if (name == "DefaultZoom") view.defaultZoom = FisheyeDocumentInteger(value), view.positionGiven = true;
            else if (name == "DefaultRotateX") view.rotateX = Decimal(value), view.rotationGiven = true;
            else if (name == "DefaultRotateY") view.rotateY = Decimal(value), view.rotationGiven = true;
        }
        // A view without any child elements is kept too; its flags tell the caller that nothing
        // was given.
        document.views.push_back(view);
    }
    return document;
}

}  // namespace pipeline
