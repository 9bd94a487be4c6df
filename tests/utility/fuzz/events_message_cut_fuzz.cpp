// A server's event message of any length and content, cut to a receive
// buffer of any size: the cut fits the buffer, is the message's beginning
// followed only by end tags, and a well-formed message stays well-formed.
#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utility/events/MessageCut.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the buffer: small ones reach every joint.
    const size_t limit = 1 + ((size_t{data[0]} << 8 | data[1]) % 4095);
    const std::string_view message(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::string cut = korvane::events::CutMessage(message, limit);
    if (message.size() <= limit) {
        if (cut != message) std::abort();
        return 0;
    }
    if (cut.size() > limit) std::abort();
    if (cut == message.substr(0, limit)) return 0;  // nothing could be closed in time
    // Else the message's beginning, then end tags only.
    auto endTags = [](std::string_view tail) {
        while (!tail.empty()) {
            const size_t close = tail.find('>');
            if (!tail.starts_with("</") || close == std::string_view::npos) return false;
            tail.remove_prefix(close + 1);
        }
        return true;
    };
    size_t kept = 0;
    while (kept < cut.size() && cut[kept] == message[kept]) ++kept;
    while (!endTags(std::string_view(cut).substr(kept))) {
        if (kept == 0) std::abort();
        --kept;
    }
    // A well-formed message stays so. The server's messages are UTF-8: left
    // to guess, the parser reads a message that starts with '<' and a zero
    // byte as UTF-16, which no cut of an odd length can be.
    pugi::xml_document whole;
    if (whole.load_buffer(message.data(), message.size(), pugi::parse_default, pugi::encoding_utf8) &&
        whole.document_element()) {
        pugi::xml_document part;
        if (!part.load_buffer(cut.data(), cut.size(), pugi::parse_default, pugi::encoding_utf8)) std::abort();
    }
    return 0;
}
