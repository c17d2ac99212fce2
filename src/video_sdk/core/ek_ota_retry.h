#ifndef EK_OTA_RETRY_H_
#define EK_OTA_RETRY_H_

// When the firmware thread tries again and what it may fetch, kept apart from its MQTT client
// and its files. Waits double from kFirstMs to their cap and are drawn between half of the
// step and all of it, so cameras that failed together do not come back together.

#include <stdint.h>

class EkOtaRetry {
  public:
    static constexpr uint64_t kFirstMs = 2000;
    static constexpr uint64_t kReportCapMs = 5 * 60 * 1000;    // version reports, subscriptions
    static constexpr uint64_t kTransferCapMs = 5 * 60 * 1000;  // downloads that brought nothing
    static constexpr uint64_t kMd5CapMs = 60 * 60 * 1000;      // a whole image of the wrong digest

    enum class Failure { kTransfer, kMd5 };

    EkOtaRetry(const char *running_version, uint32_t seed);

    // The version every report names: the one the camera runs (its init record's), also after
    // the application reported a handed firmware installed, until it restarts into it.
    const char *running_version() const { return running_; }

    // A version report refused, answered without a code, or not sent: the wait before the next.
    uint64_t report_refused();
    // A subscription not acknowledged: the wait before it is asked for again.
    uint64_t subscribe_failed();
    // The subscription is in place: its back-off starts over.
    void subscribed() { subscribe_failures_ = 0; }
    // An announcement came, so the reports were heard: their back-off starts over.
    void announced() { refusals_ = 0; }

    // Whether `version` may be fetched at now_ms: not a firmware already handed to the
    // application (unless it reported the installation failed), nor one in its back-off.
    bool may_fetch(const char *version, uint64_t now_ms) const;
    // An announcement that may not be fetched now: how long the thread waits before it reports
    // again (a handed firmware's hold doubles each time it is announced, up to kMd5CapMs).
    uint64_t held_off(const char *version, uint64_t now_ms);
    // An attempt at `version` failed: the wait before it is tried again. `progressed`: bytes
    // came, so the back-off starts over (the next attempt resumes from them).
    uint64_t failed(const char *version, Failure why, bool progressed, uint64_t now_ms);
    // The firmware of `version` was handed to the application.
    void handed(const char *version);
    // The application reported the installation of `version` failed: it may be fetched again,
    // after the back-off.
    void install_failed(const char *version, uint64_t now_ms);

  private:
    bool is(const char *version) const;
    void take(const char *version);
    uint64_t draw(uint64_t first, unsigned doublings, uint64_t cap);

    char running_[33];
    char version_[33];  // the firmware the fields below are about
    unsigned failures_ = 0;
    unsigned holds_ = 0;
    uint64_t not_before_ms_ = 0;
    bool handed_ = false;
    unsigned refusals_ = 0;
    unsigned subscribe_failures_ = 0;
    uint32_t rng_;
};

#endif  // EK_OTA_RETRY_H_
