// TLS for the server: the files a web configuration names, read and checked
// with GnuTLS when the server starts, the priority string of the minimum
// version, and the check of a connection's client certificate.
#ifndef MEXPO_HTTP_TLS_H
#define MEXPO_HTTP_TLS_H

#include <gnutls/gnutls.h>

#include <string>

#include "web_config.h"

namespace mexpo::http {

struct tls_material {
    std::string cert_pem, key_pem, ca_pem;  // the key is wiped when this goes
    std::string priorities;                 // GnuTLS priority string
    client_auth auth = client_auth::none;
    tls_material() = default;
    tls_material(const tls_material &) = delete;
    tls_material &operator=(const tls_material &) = delete;
    ~tls_material();
};

// Reads the certificate, key and CA files of config, and checks that GnuTLS
// takes them: the certificate chain, the key, the two as a pair, at least
// one CA when client certificates are verified. False with detail
// ("tls_server_config: key_file /x: cannot read: No such file or
// directory", "... do not match"); no byte of a file goes into it.
bool load_tls(const web_config &config, tls_material &out, std::string &detail);

// Whether a connection's client certificate passes: none given is fine for
// VerifyClientCertIfGiven only; one given must chain to the CA file and
// allow TLS client use.
bool client_certificate_ok(gnutls_session_t session, client_auth auth);

}  // namespace mexpo::http

#endif
