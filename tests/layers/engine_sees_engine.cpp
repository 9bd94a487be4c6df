// Compiled with the engine's include roots alone: a header of the engine's own
// layer and of the layers below is found.
#include "base/Text.h"
#include "engine/bitstream/BitReader.h"
#include "platform/ScopeLock.h"
