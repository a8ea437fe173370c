/*
 * Loads PEM files into memory and tries them on short-lived GnuTLS objects, so that a bad file is
 * reported by name at load time. load_tls fills a tls_material in steps: the file texts, then
 * trial parses of chain, key, pair and CA, and last the priority string. Those GnuTLS objects are
 * released again, and the caller is left with the PEM texts, the auth mode and the priorities.
 * client_certificate_ok works apart from this, on a session that already holds what the peer sent.
 */
#include "tls.h"

#include <gnutls/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mexpo::http {

namespace {

// 1 << 20 is 1048576 bytes: a file of exactly that size passes, one byte more is refused.
constexpr long kMaxFileBytes = 1 << 20;

// The whole file, at most kMaxFileBytes. False with detail.
bool read_file(const std::string &name, const char *what, std::string &out, std::string &detail) {
    std::string where = std::string("tls_server_config: ") + what + " " + name + ": ";
    FILE *f = std::fopen(name.c_str(), "rbe");
    if (f == nullptr) {
        detail = where + "cannot read: " + std::strerror(errno);
        return false;
    }
    out.clear();
    char chunk[4096];
    std::size_t n;
    bool too_big = false;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        // Tested before the append, so out does not grow past the limit.
        if (out.size() + n > static_cast<std::size_t>(kMaxFileBytes)) {
            too_big = true;
            break;
        }
        out.append(chunk, n);
    }
    bool failed = std::ferror(f) != 0;
    // Saved here because fclose below may change errno.
    int error = errno;
    // The chunk may have held private key bytes.
    explicit_bzero(chunk, sizeof chunk);
    std::fclose(f);
    if (failed) detail = where + "cannot read: " + std::strerror(error);
    if (too_big) detail = where + "larger than 1 MiB";
    if (!failed && !too_big && out.empty()) detail = where + "empty";
    // detail doubles as the success flag, so it must come in empty; load_tls clears it before the
    // first call.
    return detail.empty();
}

// Borrows the string's bytes without a copy: the string must outlive the datum and not change
// meanwhile. The size fits unsigned because read_file caps it.
gnutls_datum_t datum(const std::string &s) {
    return {reinterpret_cast<unsigned char *>(const_cast<char *>(s.data())), static_cast<unsigned>(s.size())};
}

}  // namespace

tls_material::~tls_material() {
    if (!key_pem.empty()) explicit_bzero(&key_pem[0], key_pem.size());
}

bool load_tls(const web_config &config, tls_material &out, std::string &detail) {
    detail.clear();
    if (!read_file(config.cert_file, "cert_file", out.cert_pem, detail) ||
        !read_file(config.key_file, "key_file", out.key_pem, detail))
        return false;
    if (config.auth != client_auth::none &&
        !read_file(config.client_ca_file, "client_ca_file", out.ca_pem, detail))
        return false;
    out.auth = config.auth;

    gnutls_datum_t cert = datum(out.cert_pem), key = datum(out.key_pem);
    gnutls_x509_crt_t *chain = nullptr;
    unsigned chain_size = 0;
    int rc = gnutls_x509_crt_list_import2(&chain, &chain_size, &cert, GNUTLS_X509_FMT_PEM, 0);
    if (rc < 0) {
        detail = "tls_server_config: cert_file " + config.cert_file + ": " + gnutls_strerror(rc);
        return false;
    }
    for (unsigned i = 0; i < chain_size; ++i) gnutls_x509_crt_deinit(chain[i]);
    gnutls_free(chain);

    gnutls_x509_privkey_t private_key;
    if (gnutls_x509_privkey_init(&private_key) < 0) {
        detail = "out of memory";
        return false;
    }
    // Parsed alone first, so that a bad key is blamed on key_file; a failure of the pair check
    // below can only name both files.
    rc = gnutls_x509_privkey_import2(private_key, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    gnutls_x509_privkey_deinit(private_key);
    if (rc < 0) {
        detail = "tls_server_config: key_file " + config.key_file + ": " + gnutls_strerror(rc) +
                 " (an unencrypted PEM key is needed)";
        return false;
    }

    gnutls_certificate_credentials_t credentials;
    if (gnutls_certificate_allocate_credentials(&credentials) < 0) {
        detail = "out of memory";
        return false;
    }
    rc = gnutls_certificate_set_x509_key_mem2(credentials, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rc < 0) {
        detail = "tls_server_config: cert_file " + config.cert_file + " and key_file " + config.key_file +
                 ": " + gnutls_strerror(rc);
    } else if (config.auth != client_auth::none) {
        gnutls_datum_t ca = datum(out.ca_pem);
        rc = gnutls_certificate_set_x509_trust_mem(credentials, &ca, GNUTLS_X509_FMT_PEM);
        // A result above 0 is the number of certificates taken, so 0 is a failure too: no client
        // could be verified against an empty CA list.
        if (rc <= 0)
            detail = "tls_server_config: client_ca_file " + config.client_ca_file + ": " +
                     (rc < 0 ? gnutls_strerror(rc) : "no certificate in it");
    }
    // Reached on success and failure alike; detail carries the outcome past the release.
    gnutls_certificate_free_credentials(credentials);
    if (!detail.empty()) return false;

    // -VERS-ALL empties the version list of NORMAL, so just the versions added after it can be
    // negotiated.
    out.priorities = config.min_version == tls_version::tls13 ? "NORMAL:-VERS-ALL:+VERS-TLS1.3"
                                                              : "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
    gnutls_priority_t priority;
    if (gnutls_priority_init(&priority, out.priorities.c_str(), nullptr) < 0) {
        detail = "tls_server_config: GnuTLS does not take the priorities " + out.priorities;
        return false;
    }
    gnutls_priority_deinit(priority);
    return true;
}

bool client_certificate_ok(gnutls_session_t session, client_auth auth) {
    if (auth == client_auth::none) return true;
    unsigned count = 0;
    // With no certificate the mode decides: verify_if_given passes, require_and_verify fails.
    if (gnutls_certificate_get_peers(session, &count) == nullptr || count == 0)
        return auth == client_auth::verify_if_given;
    gnutls_typed_vdata_st purpose{};
    purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
    purpose.data = reinterpret_cast<unsigned char *>(const_cast<char *>(GNUTLS_KP_TLS_WWW_CLIENT));
    unsigned status = 0;
    // Two results count: a return of 0 says that the check ran, a status of 0 that it found no
    // fault in the chain or the purpose.
    return gnutls_certificate_verify_peers(session, &purpose, 1, &status) == 0 && status == 0;
}

}  // namespace mexpo::http
