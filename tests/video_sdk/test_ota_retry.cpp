// The firmware thread's decisions when the cloud misbehaves: refused version answers, a
// firmware whose digest is wrong again and again, a firmware already handed to the application,
// and the version each report names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/ek_ota_retry.h"

namespace {

// One step of a scenario and the wait it must give, [lo, hi] ms; may_fetch after it.
struct Step {
    enum Kind { kRefused, kMd5, kTransfer, kTransferWithBytes, kHanded, kAnnounced, kInstallFailed } kind;
    const char *version;
    uint64_t lo, hi;
    bool may_fetch_after;
};

struct Case {
    const char *name;
    std::vector<Step> steps;
};

// Waits draw between half and all of a doubling step: these are the bounds of the n-th one.
uint64_t lo(int n, uint64_t cap) {
    uint64_t step = EkOtaRetry::kFirstMs << n;
    return (step > cap ? cap : step) / 2;
}
uint64_t hi(int n, uint64_t cap) {
    uint64_t step = EkOtaRetry::kFirstMs << n;
    return step > cap ? cap : step;
}

std::vector<Step> md5_mismatches(int n) {
    std::vector<Step> out;
    for (int i = 0; i < n; ++i)
        out.push_back(
            {Step::kMd5, "2.0.0", lo(i, EkOtaRetry::kMd5CapMs), hi(i, EkOtaRetry::kMd5CapMs), false});
    return out;
}

std::vector<Step> refusals(int n) {
    std::vector<Step> out;
    for (int i = 0; i < n; ++i)
        out.push_back({Step::kRefused, nullptr, lo(i, EkOtaRetry::kReportCapMs),
                       hi(i, EkOtaRetry::kReportCapMs), true});
    return out;
}

TEST(OtaRetry, BacksOffWhatFailsAndNeverBlocksWhatDoesNot) {
    const uint64_t report_cap = EkOtaRetry::kReportCapMs, md5_cap = EkOtaRetry::kMd5CapMs;
    std::vector<Case> cases = {
        // The cloud refuses every report: they go on, ever further apart, up to five minutes.
        {"refused answers", refusals(12)},
        // An announcement shows the reports are heard: the next refusal starts over.
        {"refused, announced, refused",
         {{Step::kRefused, nullptr, lo(0, report_cap), hi(0, report_cap), true},
          {Step::kRefused, nullptr, lo(1, report_cap), hi(1, report_cap), true},
          {Step::kAnnounced, nullptr, 0, 0, true},
          {Step::kRefused, nullptr, lo(0, report_cap), hi(0, report_cap), true}}},
        // Twelve wrong images of the same version: each waits twice the last, up to an hour, and
        // the version is not fetched meanwhile.
        {"wrong MD5 repeated", md5_mismatches(12)},
        // Another version is fetched at once, whatever the last one's back-off.
        {"wrong MD5, then another version",
         {{Step::kMd5, "2.0.0", lo(0, md5_cap), hi(0, md5_cap), false},
          {Step::kMd5, "2.0.0", lo(1, md5_cap), hi(1, md5_cap), false},
          {Step::kMd5, "2.0.1", lo(0, md5_cap), hi(0, md5_cap), false}}},
        // A download that brought bytes resumes from them: its back-off starts over.
        {"transfers with and without bytes",
         {{Step::kTransfer, "2.0.0", lo(0, md5_cap), hi(0, md5_cap), false},
          {Step::kTransfer, "2.0.0", lo(1, md5_cap), hi(1, md5_cap), false},
          {Step::kTransferWithBytes, "2.0.0", lo(0, md5_cap), hi(0, md5_cap), false}}},
        // A firmware handed to the application is not fetched again, however often it is
        // announced; the holds grow. A failed installation lets it be fetched after a back-off.
        {"handed, announced again, install failed",
         {{Step::kHanded, "2.0.0", 0, 0, false},
          {Step::kAnnounced, "2.0.0", lo(0, md5_cap), hi(0, md5_cap), false},
          {Step::kAnnounced, "2.0.0", lo(1, md5_cap), hi(1, md5_cap), false},
          {Step::kInstallFailed, "2.0.0", lo(0, md5_cap), hi(0, md5_cap), false}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EkOtaRetry r("1.0.0", 12345);
        uint64_t now = 1000000;
        int i = 0;
        for (const Step &s : c.steps) {
            SCOPED_TRACE("step " + std::to_string(i++));
            uint64_t wait = 0;
            switch (s.kind) {
                case Step::kRefused:
                    wait = r.report_refused();
                    break;
                case Step::kMd5:
                    wait = r.failed(s.version, EkOtaRetry::Failure::kMd5, true, now);
                    break;
                case Step::kTransfer:
                    wait = r.failed(s.version, EkOtaRetry::Failure::kTransfer, false, now);
                    break;
                case Step::kTransferWithBytes:
                    wait = r.failed(s.version, EkOtaRetry::Failure::kTransfer, true, now);
                    break;
                case Step::kHanded:
                    r.handed(s.version);
                    break;
                case Step::kAnnounced:
                    if (s.version && !r.may_fetch(s.version, now)) wait = r.held_off(s.version, now);
                    r.announced();
                    break;
                case Step::kInstallFailed:
                    r.install_failed(s.version, now);
                    wait = r.held_off(s.version, now);
                    break;
            }
            EXPECT_GE(wait, s.lo);
            EXPECT_LE(wait, s.hi);
            if (s.version) {
                EXPECT_EQ(r.may_fetch(s.version, now), s.may_fetch_after);
                // Once its wait is over a version that failed may be tried again.
                if (s.kind == Step::kMd5 || s.kind == Step::kTransfer || s.kind == Step::kInstallFailed) {
                    EXPECT_TRUE(r.may_fetch(s.version, now + wait));
                }
            }
            // Whatever happened, the reports name the version the camera runs.
            EXPECT_STREQ(r.running_version(), "1.0.0");
            now += wait + 1;
        }
        EXPECT_TRUE(r.may_fetch("9.9.9", now));
    }
}

// The waits are spread: cameras that failed at the same moment come back at different ones.
TEST(OtaRetry, WaitsOfCamerasThatFailedTogetherDiffer) {
    std::vector<uint64_t> waits;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        EkOtaRetry r("1.0.0", seed * 2654435761u);
        r.failed("2.0.0", EkOtaRetry::Failure::kMd5, true, 0);
        waits.push_back(r.failed("2.0.0", EkOtaRetry::Failure::kMd5, true, 0));
    }
    std::sort(waits.begin(), waits.end());
    EXPECT_GT(std::unique(waits.begin(), waits.end()) - waits.begin(), 10);
}

}  // namespace
