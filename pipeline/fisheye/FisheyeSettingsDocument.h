// The fisheye settings document that pages hand the viewer and the export:
// a root element whose attributes give lens model, view mode and circle, and
// one element per view with where it looks and how it is rotated. This reads
// the document once into plain values; the viewer and the export each apply
// them by their own rules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline {

// A root attribute, in document order (the order matters: a module given
// before the auto-circle flag is set without it).
struct FisheyeDocumentAttribute {
    std::string name;
    std::string value;
};

// One view element: the root's first child element and every following
// sibling named "Setting".
struct FisheyeDocumentView {
    int index = -1;          // the last "Index" attribute; -1 without one
    bool hasIndex = false;
    float pan = 0.0f, tilt = 0.0f;  // "Pan", "Tilt": a point as a percentage
    int zoom = 0;                   // "Zoom"
    int defaultPan = 0, defaultTilt = 0, defaultZoom = 0;  // "DefaultPan", ...
    float rotateX = 1.0f, rotateY = 1.0f;                  // "DefaultRotateX", "DefaultRotateY"
    bool positionGiven = false;  // any of the six position elements
    bool rotationGiven = false;
    bool panTiltForm = false;    // "DefaultPan" or "DefaultTilt"
};

struct FisheyeDocument {
    std::vector<FisheyeDocumentAttribute> rootAttributes;
    std::vector<FisheyeDocumentView> views;
};

// Reads the document after every backslash is removed (pages escape the
// quotes). Nothing for an empty text, a text longer than `limit` bytes after
// the backslashes went, one that does not parse, or one without a root.
// Numbers that are not finite read as 0.
std::optional<FisheyeDocument> ReadFisheyeDocument(std::string_view text, size_t limit);

// The first integer of a text, as atoi reads it (0 for none).
int FisheyeDocumentInteger(std::string_view text);

}  // namespace pipeline
