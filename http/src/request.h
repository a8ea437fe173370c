// The parts of a request that the server reads itself, byte by byte, before
// or instead of libmicrohttpd: the target as sent, the query's format, the
// Accept-Encoding, the Authorization and the scrape timeout headers; and the
// listen address of the options. Pure functions over their texts: the unit
// tests and the fuzzer call them directly.
#ifndef MEXPO_HTTP_REQUEST_H
#define MEXPO_HTTP_REQUEST_H

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace mexpo::http {

// Whether a path is one the options may name: '/' then printable ASCII
// without '?', '#', '%' or spaces.
bool valid_path(std::string_view path);

// Whether the path of a request target as sent (up to '?' or '#') is path
// once the %XX escapes of unreserved characters are decoded ("/%6detrics" is
// "/metrics"); an escape of any other byte is not that byte
// ("/metrics%00junk", "%2Fmetrics" are not "/metrics"), and nothing is cut
// or folded ("/x/../metrics" is not "/metrics"). A target in absolute form
// ("http://host/metrics") is judged by its path.
bool target_is_path(std::string_view target, std::string_view path);

// What "format=" in the query of a target as sent asks for.
enum class query_format { none, text, openmetrics, protobuf, invalid };
// The first "format=" of the query, its %XX escapes and '+' decoded: "text",
// "openmetrics" or "protobuf"; any other value (empty, another case, an
// escape of a NUL) is invalid; none when the query has no "format=".
query_format format_in_query(std::string_view target);

// Whether an Accept-Encoding value allows gzip: "gzip" (or "x-gzip") or "*"
// listed without q=0, where a listed gzip overrides "*". NULL: no.
bool accepts_gzip(const char *header);

// An Authorization header of the Basic scheme: its user and password
// (decoded from base64, split at the first ':'). False for any other scheme,
// bad base64, no ':', or a NUL in the decoded text.
bool basic_credentials(std::string_view header, std::string &user, std::string &password);

// X-Prometheus-Scrape-Timeout-Seconds: a positive decimal number of seconds
// ("10", "0.5", "1.5e1"), read without the locale; 0 for NULL or anything
// else.
double timeout_seconds(const char *header);

// "ADDR:PORT" with a numeric IPv4 address, "[IPv6]:PORT", or ":PORT" for
// every address (IPv6 with IPv4 mapped). Port 0 to 65535. False when the
// text is none of these.
struct listen_address {
    sockaddr_storage address;
    socklen_t size;
    bool any;  // ":PORT": every address, IPv6 and IPv4 alike
};
bool parse_listen(const char *text, listen_address &out);

}  // namespace mexpo::http

#endif
