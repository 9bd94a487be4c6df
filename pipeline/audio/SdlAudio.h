// The SDL audio subsystem, taken and given back by every output and capture
// device of the process under one lock (SDL's own counting is not safe
// across threads).
#pragma once

namespace pipeline::audio {

// True when the subsystem is up; each true is given back once.
bool TakeSdlAudio();
void GiveBackSdlAudio();

}  // namespace pipeline::audio
