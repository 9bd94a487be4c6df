// The I/O-completion library in one include: completion objects and TCP
// listeners (see CompletionObject.h and Listener.h for what callers rely on).
#pragma once

#include "platform/iocp/CompletionObject.h"
#include "platform/iocp/Listener.h"
