// Turning the window passwords of screen documents into clear text and back
// into the stored form.
#include "server/DataSource/WindowPasswords.h"

#include <string>
#include <vector>

#include "base/Xml.h"
#include "platform/registry/PasswordSetting.h"

namespace wall {

namespace {

// Rewrites the passwords of a screen document where they stand, decoding or encoding each text.
// Each walk over a screen first gathers its Password nodes into a list and only then replaces
// them, because a replacement inserts and removes siblings that a live loop would be standing on.
std::vector<pugi::xml_node> ScreenPasswords(pugi::xml_node screen) {
    std::vector<pugi::xml_node> found;
    for (pugi::xml_node window : screen.child("Windows").children("Window"))
        for (pugi::xml_node connection : window.children("Connection"))
            for (pugi::xml_node password : connection.children("Password")) found.push_back(password);
    return found;
}

void ReplacePassword(pugi::xml_node old, const std::string& text, bool stored) {
    pugi::xml_node parent = old.parent();
    // The new element goes in before the old one is removed, which keeps its place; no old
    // attribute is copied.
    pugi::xml_node fresh = parent.insert_child_before("Password", old);
    if (stored) fresh.append_attribute("encode").set_value("des-v1");
    if (!text.empty()) fresh.text().set(text.c_str());
    base::RemoveXmlNode(old);
}

}  // namespace

void PutScreenPasswordsInClear(pugi::xml_node screen) {
    for (pugi::xml_node password : ScreenPasswords(screen))
        ReplacePassword(password, platform::DecodePassword(password.text().get()), false);
}

void PutPasswordsInClear(pugi::xml_node root) {
    for (pugi::xml_node screen : root.child("Screens").children("Screen")) PutScreenPasswordsInClear(screen);
}

// Run once per clear document: a second run would encode the stored form again.
void EncodeClearPasswords(pugi::xml_node root) {
    for (pugi::xml_node screen : root.child("Screens").children("Screen"))
        for (pugi::xml_node password : ScreenPasswords(screen))
            ReplacePassword(password, platform::EncodePassword(password.text().get()), true);
}

}  // namespace wall
