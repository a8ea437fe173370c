// The web configuration file Prometheus exporters share: TLS and basic auth
// users, read from its YAML text with libyaml. Only the reading and the
// checks of the text are here; the files it names are read by tls.cc.
#ifndef MEXPO_HTTP_WEB_CONFIG_H
#define MEXPO_HTTP_WEB_CONFIG_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mexpo::http {

enum class client_auth { none, verify_if_given, require_and_verify };
enum class tls_version { tls12, tls13 };

struct web_config {
    bool tls = false;  // cert_file and key_file given
    std::string cert_file, key_file, client_ca_file;  // joined to the file's directory
    client_auth auth = client_auth::none;
    tls_version min_version = tls_version::tls12;
    std::vector<std::pair<std::string, std::string>> users;  // name, bcrypt hash, in file order
};

// Reads a web configuration's text. Relative file names are joined to
// base_dir (empty, or ending in '/'). False with detail set to
// "line N: what" (or just "what"); no value of basic_auth_users, not even a
// part, ever goes into the detail.
bool parse_web_config(std::string_view text, std::string_view base_dir, web_config &out,
                      std::string &detail);

// Whether text has the form of a bcrypt hash crypt_r checks:
// $2a$, $2b$ or $2y$, a cost of 04 to 31, '$', 53 characters of [./A-Za-z0-9].
bool is_bcrypt_hash(std::string_view text);

}  // namespace mexpo::http

#endif
