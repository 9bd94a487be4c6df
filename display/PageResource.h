// The display page that the program's window shows: its hidden settings
// fields, and the `display` function that takes every command text.
#pragma once

extern const char* const kVantrelPage;
// A function of the page's key that makes the page's <object> elements
// controls of the program (page/ControlBridge.js with page/ControlPlacement.js).
extern const char* const kControlHostScript;
