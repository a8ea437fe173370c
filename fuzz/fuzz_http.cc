// The parts of a request and of a web configuration that libmexpo-http reads
// itself, on arbitrary bytes: the first byte picks the reader, the rest is
// its text. Each must stay within its input and hold to what is checked
// here in another way:
//   target_is_path   the RFC 3986 normal form of the target's path (escapes
//                    of unreserved characters decoded, others upper-cased)
//                    compared with "/metrics"
//   format_in_query  a named format only when the query holds "format="
//   basic_credentials the user and password encode back to the token
//   timeout_seconds  finite and not negative
//   parse_listen     the address written back as text parses to itself
//   parse_web_config no '$' (no hash) in a refusal's detail; the users of an
//                    accepted file have bcrypt hashes and names without ':'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "request.h"
#include "web_config.h"

namespace {

using namespace mexpo::http;

[[noreturn]] void broken(const char *what, const std::string &input) {
    std::fprintf(stderr, "fuzz_http: %s for input of %zu bytes\n", what, input.size());
    std::abort();
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string normal_path(std::string target) {
    for (const char *scheme : {"http://", "https://"}) {
        std::size_t n = std::strlen(scheme);
        if (target.size() >= n && strncasecmp(target.c_str(), scheme, n) == 0) {
            std::size_t slash = target.find('/', n);
            target = slash == std::string::npos ? "" : target.substr(slash);
            break;
        }
    }
    target = target.substr(0, target.find_first_of("?#"));
    std::string out;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == '%' && i + 2 < target.size() && is_hex(target[i + 1]) && is_hex(target[i + 2])) {
            int c = static_cast<int>(std::strtol(target.substr(i + 1, 2).c_str(), nullptr, 16));
            if (std::isalnum(c) || std::strchr("-._~", c) != nullptr) {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += static_cast<char>(std::toupper(static_cast<unsigned char>(target[i + 1])));
                out += static_cast<char>(std::toupper(static_cast<unsigned char>(target[i + 2])));
            }
            i += 2;
        } else {
            out += target[i];
        }
    }
    return out;
}

std::string base64(const std::string &bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned long group = static_cast<unsigned long>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned long>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

void check_credentials(const std::string &text) {
    std::string user, password;
    if (!basic_credentials(text, user, password)) return;
    if (user.find(':') != std::string::npos || user.find('\0') != std::string::npos ||
        password.find('\0') != std::string::npos)
        broken("basic_credentials gave a ':' in the user or a NUL", text);
    std::string token = text.substr(6);
    std::size_t first = token.find_first_not_of(" \t"), last = token.find_last_not_of(" \t");
    token = token.substr(first, last - first + 1);
    std::string again = base64(user + ":" + password);
    while (!again.empty() && again.back() == '=' && token.back() != '=') again.pop_back();
    if (again != token) broken("basic_credentials does not encode back to its token", text);
}

void check_listen(const std::string &text) {
    listen_address a{};
    if (!parse_listen(text.c_str(), a)) return;
    if (a.any) return;
    char host[INET6_ADDRSTRLEN];
    unsigned port;
    std::string again;
    if (a.address.ss_family == AF_INET) {
        const auto *four = reinterpret_cast<const sockaddr_in *>(&a.address);
        inet_ntop(AF_INET, &four->sin_addr, host, sizeof host);
        port = ntohs(four->sin_port);
        again = std::string(host) + ":" + std::to_string(port);
    } else if (a.address.ss_family == AF_INET6) {
        const auto *six = reinterpret_cast<const sockaddr_in6 *>(&a.address);
        inet_ntop(AF_INET6, &six->sin6_addr, host, sizeof host);
        port = ntohs(six->sin6_port);
        again = "[" + std::string(host) + "]:" + std::to_string(port);
        if (six->sin6_scope_id != 0) return;  // a zone: written back without it
    } else {
        broken("parse_listen gave another family", text);
    }
    listen_address b{};
    if (!parse_listen(again.c_str(), b) || b.size != a.size || std::memcmp(&a.address, &b.address, a.size) != 0)
        broken("parse_listen does not read back its own address", text);
}

void check_web_config(const std::string &text) {
    web_config config;
    std::string detail;
    if (!parse_web_config(text, "/base/", config, detail)) {
        if (detail.empty() || detail.find('$') != std::string::npos) broken("a refusal's detail is empty or shows a '$'", text);
        return;
    }
    for (const auto &[name, hash] : config.users)
        if (name.empty() || name.find(':') != std::string::npos || !is_bcrypt_hash(hash))
            broken("an accepted user without a name or a bcrypt hash", text);
    if (config.tls && (config.cert_file.empty() || config.key_file.empty())) broken("TLS without its files", text);
    if (config.auth != client_auth::none && config.client_ca_file.empty()) broken("client auth without a CA file", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string c_text = text.substr(0, text.find('\0'));  // the readers that take C strings
    switch (data[0] % 6) {
    case 0: {
        bool matched = target_is_path(text, "/metrics");
        if (matched != (normal_path(text) == "/metrics")) broken("target_is_path differs from the normal form", text);
        query_format f = format_in_query(text);
        if (f != query_format::none && text.find("format=") == std::string::npos)
            broken("format_in_query found a format without format=", text);
        break;
    }
    case 1:
        accepts_gzip(c_text.c_str());
        break;
    case 2:
        check_credentials(text);
        break;
    case 3: {
        double t = timeout_seconds(c_text.c_str());
        if (!(t >= 0) || !std::isfinite(t)) broken("timeout_seconds gave a negative or infinite value", text);
        break;
    }
    case 4:
        check_listen(c_text);
        break;
    default:
        check_web_config(text);
        break;
    }
    return 0;
}
