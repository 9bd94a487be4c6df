// Bytes that end where a page without access begins: reading or writing one
// byte past them stops the test with a fault in every build, sanitizers or
// not, so code handed such a buffer is seen to stay inside it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace guardtest {

class GuardedBytes {
public:
    explicit GuardedBytes(size_t size) : size(size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t pages = (size + page - 1) / page;
        mapped = (pages + 1) * page;
        void* at = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return;
        base = static_cast<uint8_t*>(at);
        if (mprotect(base + pages * page, page, PROT_NONE) != 0) return;
        data = base + pages * page - size;
    }
    ~GuardedBytes() {
        if (base) munmap(base, mapped);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    uint8_t* data = nullptr;  // null when the mapping failed
    size_t size;

private:
    uint8_t* base = nullptr;
    size_t mapped = 0;
};

}  // namespace guardtest
