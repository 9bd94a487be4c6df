// The window passwords of screen documents as the wall API hands them on:
// in clear for display programs and for clients that ask for them, and in
// stored form for a posted Monitor configuration.
#pragma once

#include <pugixml.hpp>

namespace wall {

// Every Screen/Windows/Window/Connection/Password under `screen` (a `Screen`
// element) becomes a Password element without attributes, in the same place,
// holding the password in clear. The text is stored raw: the XML writer
// escapes it once, so a parser of the written text reads the real password.
void PutScreenPasswordsInClear(pugi::xml_node screen);
// The same for every Screen under `root`/Screens (root: WindowConfig, ...).
void PutPasswordsInClear(pugi::xml_node root);

// Every Password under `root`/Screens/Screen/Windows/Window/Connection holds a
// password in clear; it becomes Password encode="des-v1" with the stored form.
void EncodeClearPasswords(pugi::xml_node root);

}  // namespace wall
