// Compiled with the engine's include roots alone: the wall server is a
// sideways layer, so its header must not be found.
#include "server/Utility/PtrQueue.h"
