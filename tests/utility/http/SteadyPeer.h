// The bodies of tests/utility/http/steady_http.py, a server whose answers
// come a piece every 0.25 s, and the paths that ask for them.
#pragma once

#include <cstddef>
#include <string>

namespace steady_test {

// The peer's script, named from the tree's root.
inline const std::string kScript = "tests/utility/http/steady_http.py";

// A picture of `n` bytes: its markers around bytes (i * 7) & 0xFF.
inline std::string Picture(size_t n) {
    std::string bytes = "\xff\xd8";
    for (size_t i = 0; i + 4 < n; ++i) bytes += static_cast<char>((i * 7) & 0xFF);
    return bytes + "\xff\xd9";
}

// A backup document of `n` bytes: its element around padding digits.
inline std::string Backup(size_t n) {
    const std::string head = "<SystemBackup><Pad>", tail = "</Pad></SystemBackup>";
    std::string bytes = head;
    for (size_t i = 0; i + head.size() + tail.size() < n; ++i) bytes += static_cast<char>('0' + i % 10);
    return bytes + tail;
}

// `n` letters 'a' to 'z' over and over.
inline std::string Text(size_t n) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>('a' + i % 26);
    return bytes;
}

// The path of an answer of `size` bytes of `body` ("picture", "backup",
// "text") at `rate` bytes a second: "steady" sends it all, "stall" its first
// `after` bytes and then nothing, "endless" goes on until the client goes.
inline std::string Path(const std::string& behaviour, const std::string& body, size_t size, size_t rate,
                        size_t after = 0) {
    std::string path = "/" + behaviour + "/" + body + "?size=" + std::to_string(size) + "&rate=" + std::to_string(rate);
    if (behaviour == "stall") path += "&after=" + std::to_string(after);
    return path;
}

}  // namespace steady_test
