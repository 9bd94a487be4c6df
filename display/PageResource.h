// The display page that the program's window shows: its hidden settings
// fields, and the `display` function that takes every command text.
#pragma once

extern const char* const kVantrelPage;
