// The operating system's trusted CA certificates for TLS peers, loaded once
// per process, and a log sink that hands lines to an application function.
#ifndef P2P_CORE_CA_STORE_H_
#define P2P_CORE_CA_STORE_H_

#include <mbedtls/x509_crt.h>

#include <string>
#include <vector>

#include "core/function.h"

namespace p2p {

class CaCertsStore {
  public:
    static CaCertsStore &instance();
    ~CaCertsStore();
    CaCertsStore(const CaCertsStore &) = delete;
    CaCertsStore &operator=(const CaCertsStore &) = delete;

    mbedtls_x509_crt *certs() { return &chain_; }
    // The last parse result, 0 on full success.
    int loadSystem();
    // Bundle files first, the first that parses whole ends it; then the directories likewise.
    static int load(mbedtls_x509_crt *chain, const std::vector<std::string> &files,
                    const std::vector<std::string> &dirs);

  private:
    CaCertsStore();
    mbedtls_x509_crt chain_;
};

class ClientLogger {
  public:
    explicit ClientLogger(function<void(int, const char *)> fn) : fn_(std::move(fn)) {}
    void log(int level, const char *text) {
        if (fn_) fn_(level, text);
    }

  private:
    function<void(int, const char *)> fn_;
};

}  // namespace p2p

#endif  // P2P_CORE_CA_STORE_H_
