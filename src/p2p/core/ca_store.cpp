/*
 * Fills one process-wide mbedtls chain with the system's CA certificates, trying known bundle
 * files and then directories. The first call of instance() does the loading, so that call bears
 * the file reads.
 */
#include "core/ca_store.h"

namespace p2p {

CaCertsStore &CaCertsStore::instance() {
    static CaCertsStore store;
    return store;
}

CaCertsStore::CaCertsStore() {
    mbedtls_x509_crt_init(&chain_);
    loadSystem();
}

CaCertsStore::~CaCertsStore() {
    mbedtls_x509_crt_free(&chain_);
}

// A positive result counts certificates that failed to parse. Those that did parse stay in the
// chain while the search goes on, so a nonzero return does not mean an empty chain; -1 also
// results when both lists are empty.
int CaCertsStore::load(mbedtls_x509_crt *chain, const std::vector<std::string> &files,
                       const std::vector<std::string> &dirs) {
    int rc = -1;
    for (const auto &f : files) {
        rc = mbedtls_x509_crt_parse_file(chain, f.c_str());
        if (rc == 0) return 0;
    }
    for (const auto &d : dirs) {
        rc = mbedtls_x509_crt_parse_path(chain, d.c_str());
        if (rc == 0) return 0;
    }
    return rc;
}

int CaCertsStore::loadSystem() {
    static const std::vector<std::string> kFiles = {
        "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem",
        "/etc/pki/tls/cacert.pem",
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/ssl/cert.pem",
    };
    static const std::vector<std::string> kDirs = {
        "/etc/ssl/certs",     "/system/etc/security/cacerts", "/usr/local/share/certs",
        "/etc/pki/tls/certs", "/etc/openssl/certs",           "/var/ssl/certs",
    };
    return load(&chain_, kFiles, kDirs);
}

}  // namespace p2p
