// The recording I/O object now lives in tests/support; this name stays for the
// files that still include it from here.
#pragma once

#include "tests/support/FakeIo.h"
