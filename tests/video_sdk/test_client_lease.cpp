// A lease on the connection's clients must not be held while its thread waits for the cloud:
// the MQTT client's waits tell one that starts under a lease, on that thread only.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "core/ek_dm_client.h"
#include "utils_wait_check.h"

namespace {

TEST(ClientLease, AWaitStartedUnderALeaseIsCaughtOnItsThreadOnly) {
    struct Case {
        const char *name;
        int leases;         // held (nested) on the waiting thread
        bool other_thread;  // the wait runs on another thread than the leases
        uint64_t caught;
    };
    const Case cases[] = {
        {"no lease", 0, false, 0},
        {"one lease", 1, false, 1},
        {"nested leases", 2, false, 1},
        {"lease on another thread", 1, true, 0},
    };
    for (const Case &c : cases) {
        const uint64_t before = nubra_wait_violations();
        {
            std::optional<EkClientLease> outer, inner;
            if (c.leases >= 1) outer.emplace();
            if (c.leases >= 2) inner.emplace();
            if (c.other_thread) {
                std::thread([] { nubra_wait_check("a test wait", 10); }).join();
            } else {
                nubra_wait_check("a test wait", 10);
            }
        }
        EXPECT_EQ(nubra_wait_violations() - before, c.caught) << c.name;
    }
    // Once let go, a wait is fine again.
    const uint64_t before = nubra_wait_violations();
    { EkClientLease lease; }
    nubra_wait_check("a test wait", 10);
    EXPECT_EQ(nubra_wait_violations(), before);
}

}  // namespace
