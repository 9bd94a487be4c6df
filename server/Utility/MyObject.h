// Process-wide identities of services, clients and media sources: completions
// and posted messages carry only these numbers.
#pragma once

#include <cstdint>

namespace wall {

class CMyObject {
public:
    explicit CMyObject(uint32_t parentId);
    virtual ~CMyObject();
    virtual void SetId(uint32_t newId) { id = newId; }
    CMyObject(const CMyObject&) = delete;
    CMyObject& operator=(const CMyObject&) = delete;

    uint32_t Id() const { return id; }
    uint32_t ParentId() const { return parentId; }

    // Test seam: sets the allocator's counter.
    static void SetNextIdForTest(uint32_t value);

protected:
    uint32_t parentId;
    uint32_t id;
};

}  // namespace wall
