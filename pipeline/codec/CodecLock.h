// The one process-wide lock over finding, opening and closing FFmpeg codecs.
#pragma once

#include <mutex>

namespace pipeline::codec {

std::mutex& CodecOpenLock();

}  // namespace pipeline::codec
