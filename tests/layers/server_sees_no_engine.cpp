// Compiled with the wall server's include roots alone: the engine is not
// below the server, so its header must not be found.
#include "engine/http/HttpGet.h"
