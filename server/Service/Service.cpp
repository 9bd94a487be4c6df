// The service registry (see Service.h).
#include "server/Service/Service.h"

#include <thread>

namespace wall {

// Holds services by id with a use count, so that none is destroyed while a caller still works with
// it. AcquireService raises the count and returns a plain pointer, good until the matching
// ReleaseService. Removal closes the services first, then frees each once its count is zero. One
// lock guards the map and the counts.
CServiceBin::~CServiceBin() { RemoveAllServices(); }

int CServiceBin::AddService(std::unique_ptr<CService> service) {
    if (!service) return 0;
    platform::CScopeLockEx guard(binLock);
    // Read before the move below empties the pointer.
    uint32_t id = service->Id();
    services.try_emplace(id, Entry{std::move(service), 0});  // a present id keeps its entry
    return 1;
}

CService* CServiceBin::AcquireService(uint32_t id) {
    platform::CScopeLockEx guard(binLock);
    auto it = services.find(id);
    if (it == services.end()) return nullptr;
    ++it->second.count;
    return it->second.service.get();
}

void CServiceBin::ReleaseService(uint32_t id) {
    platform::CScopeLockEx guard(binLock);
    auto it = services.find(id);
    // Release once per successful acquire: removal waits for exactly zero.
    if (it != services.end()) --it->second.count;
}

void CServiceBin::CloseAllServices() {
    platform::CScopeLockEx guard(binLock);
    for (auto& [id, entry] : services) entry.service->Close();
}

void CServiceBin::RemoveAllServices() {
    CloseAllServices();
    // Frees one idle service per pass; with counts 1 and 0, the second goes first and the loop
    // yields until the other is released.
    for (;;) {
        std::unique_ptr<CService> doomed;
        {
            platform::CScopeLockEx guard(binLock);
            if (services.empty()) return;
            for (auto it = services.begin(); it != services.end(); ++it) {
                if (it->second.count == 0) {
                    doomed = std::move(it->second.service);
                    services.erase(it);
                    break;
                }
            }
        }
        // Destroyed outside the lock: a service's destructor may wait for its own threads.
        if (!doomed) std::this_thread::yield();
    }
}

size_t CServiceBin::Count() const {
    platform::CScopeLockEx guard(binLock);
    return services.size();
}

}  // namespace wall
