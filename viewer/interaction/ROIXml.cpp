// The region set as XML text: the settings document a page loads and reads
// back, and the event document whose regions show at an event's time.
#include <pugixml.hpp>

#include <cstdlib>

#include "base/Xml.h"
#include "viewer/interaction/ROISet.h"

namespace viewer {

namespace {

// Loads region lists from XML text and writes them back as XML. Both loaders create a region of
// the group's type and let ReadRegion fill it, so settings and events share one region format.
// SetROIXML rebuilds the tamper and motion lists, while SetROIEvent fills the separate event list,
// which GetROIXML leaves out. Regions are added under roiSetLock, and the count notices queued
// there go out through FlushEvents after the lock's scope ends.
int Number(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

// The region must already have its type, since that decides which children count: a Polygon inside
// a tamper region is ignored. A missing child leaves the field as it was, while a missing id reads
// as 0.
void ReadRegion(CROI& region, const pugi::xml_node& node, const AreaRect& area) {
    region.index = Number(node.attribute("id").value());
    for (pugi::xml_node child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        std::string_view name = child.name();
        if (name == "Sensitivity") region.sensitivity = Number(child.text().get());
        else if (region.type == ROI_TYPE_TAMPER && name == "Cover") region.cover = Number(child.text().get());
        else if (region.type == ROI_TYPE_TAMPER && name == "Focus") region.focus = Number(child.text().get());
        else if (region.type == ROI_TYPE_MOTION && name == "Polygon") {
            region.SetPictureSize(Number(child.attribute("width").value()), Number(child.attribute("height").value()));
            region.SetPointsFromText(child.text().get(), area.Width(), area.Height(), true);
        }
    }
}

// The match is exact, so "motion" or a missing attribute gives -1 and both loaders skip the group.
int GroupType(const pugi::xml_node& group) {
    std::string_view type = group.attribute("type").value();
    if (type == "Tamper") return ROI_TYPE_TAMPER;
    return type == "Motion" ? int(ROI_TYPE_MOTION) : -1;
}

}  // namespace

// Empty text returns before the clearing and so keeps the present regions; text that fails to load
// returns 1 after the clearing has run.
int CROISet::SetROIXML(const std::string& text) {
    if (text.empty()) return 0;
    ClearAllROI(ROI_TYPE_TAMPER);
    ClearAllROI(ROI_TYPE_MOTION);
    pugi::xml_document doc;
    if (base::LoadXmlText(text, doc, nullptr)) {
        for (const pugi::xpath_node& selected : doc.select_nodes("//ROISetting/ROIGroup")) {
            pugi::xml_node group = selected.node();
            int type = GroupType(group);
            if (type < 0) continue;
            {
                std::lock_guard lock(roiSetLock);
                for (pugi::xml_node node : group.children()) {
                    if (node.type() != pugi::node_element) continue;
                    auto region = NewRegion(type);
                    ReadRegion(*region, node, displayArea);
                    List(type).push_back(std::move(region));
                }
                // Groups of one type add to the same list, so this is a running total: Motion
                // groups of 2 and 3 regions report 2, then 5, if no handler changes the list in
                // between.
                int count = int(List(type).size());
                Queue([this, type, count] { sink->OnROICountChanged(type, count); });
            }
            FlushEvents();
        }
    }
    return 1;
}

std::string CROISet::GetROIXML() const {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("ROISetting");
    std::lock_guard lock(roiSetLock);
    if (!tamper.empty()) {
        pugi::xml_node group = root.append_child("ROIGroup");
        group.append_attribute("type") = "Tamper";
        for (const auto& region : tamper) {
            pugi::xml_node node = group.append_child("ROI");
            node.append_attribute("id") = region->index;
            node.append_child("Sensitivity").text() = region->sensitivity;
            node.append_child("Cover").text() = region->cover;
            node.append_child("Focus").text() = region->focus;
        }
    }
    if (!motion.empty()) {
        pugi::xml_node group = root.append_child("ROIGroup");
        group.append_attribute("type") = "Motion";
        for (const auto& region : motion) {
            pugi::xml_node node = group.append_child("ROI");
            node.append_attribute("id") = region->index;
            node.append_child("Sensitivity").text() = region->sensitivity;
            pugi::xml_node polygon = node.append_child("Polygon");
            polygon.append_attribute("width") = region->pictureWidth;
            polygon.append_attribute("height") = region->pictureHeight;
            // pugixml copies the characters, so the temporary string need not outlive this
            // statement.
            polygon.text() = region->PointsToText().c_str();
        }
    }
    return base::XmlToText(doc, false, false);
}

// The old events are dropped before the text is looked at, so empty text removes them. No count
// notice is queued here.
int CROISet::SetROIEvent(const std::string& text) {
    {
        std::lock_guard lock(roiSetLock);
        events.clear();
    }
    if (text.empty()) return 0;
    pugi::xml_document doc;
    if (!base::LoadXmlText(text, doc, nullptr)) return 1;
    for (const pugi::xpath_node& selected : doc.select_nodes("//ROIEvent/ROIGroup")) {
        pugi::xml_node group = selected.node();
        int type = GroupType(group);
        if (type < 0) continue;
        // One time serves the whole group; a missing or non-numeric one reads as 0.
        int64_t eventTime = std::strtoll(group.child("EventTime").text().get(), nullptr, 10);
        std::lock_guard lock(roiSetLock);
        // Only ROI children are taken, because EventTime sits beside them in the group and must
        // not become a region.
        for (pugi::xml_node node : group.children("ROI")) {
            auto region = NewRegion(type);
            region->eventTime = eventTime;
            region->currentTime = currentTime;
            ReadRegion(*region, node, displayArea);
            events.push_back(std::move(region));
        }
    }
    return 1;
}

}  // namespace viewer
