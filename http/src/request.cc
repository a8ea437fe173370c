/*
 * Parses the untrusted or user-written texts the server depends on: the request target, the
 * Accept-Encoding, Authorization and scrape timeout values, and the listen address. The functions
 * keep no state between calls, and report malformed input through their result. Targets are split
 * into path, query and pairs before any escape is decoded, so an escaped '?' or '&' cannot act as
 * a separator.
 */
#include "request.h"

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace mexpo::http {

namespace {

// Returns -1 for anything but a hex digit, which next_decoded uses to recognise a broken escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The characters whose escaped and plain forms a URI treats as equal; target_is_path accepts an
// escape only for these.
bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The byte at p of text, with a %XX escape of any byte decoded; advances p
// past it. A '%' not followed by two hex digits stands for itself.
unsigned char next_decoded(std::string_view text, std::size_t &p) {
    // "%6d" gives 6 * 16 + 13 = 109, 'm', and moves p by 3. The size test comes first, so a '%'
    // within the last two bytes is never read past the end. The caller must ensure p is inside
    // text.
    if (text[p] == '%' && p + 2 < text.size() && hex_value(text[p + 1]) >= 0 && hex_value(text[p + 2]) >= 0) {
        auto c = static_cast<unsigned char>(hex_value(text[p + 1]) * 16 + hex_value(text[p + 2]));
        p += 3;
        return c;
    }
    return static_cast<unsigned char>(text[p++]);
}

// The length is tested first because a string_view need not end in NUL, and strncasecmp could read
// beyond it.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The path of a target as sent: up to '?' or '#', the scheme and authority
// of an absolute form left out.
std::string_view path_part(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (starts_with_nocase(target, scheme)) {
            std::size_t slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
            break;
        }
    }
    std::size_t end = target.find_first_of("?#");
    return end == std::string_view::npos ? target : target.substr(0, end);
}

std::string_view query_part(std::string_view target) {
    // The fragment is cut first, so a '?' behind a '#' does not start a query. Without a '#', find
    // gives npos and substr keeps the whole target.
    target = target.substr(0, target.find('#'));
    std::size_t q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

const char *skip_space(const char *p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// Whether the weight at p ("0", "0.", "0.000") refuses the coding. Compared
// as text: no locale-dependent number parsing.
bool zero_weight(const char *p) {
    // "0.000" runs through its zeros to the end and refuses; "0.001" stops at the 1, which is no
    // delimiter, and so counts as accepted.
    if (*p++ != '0') return false;
    if (*p == '.')
        for (++p; *p == '0'; ++p) {
        }
    return *p == '\0' || *p == ',' || *p == ';' || *p == ' ' || *p == '\t';
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

bool valid_path(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    // Excluding '%' is what lets target_is_path reject any target with an undecodable or reserved
    // escape.
    for (char c : path)
        if (c <= ' ' || c > '~' || c == '?' || c == '#' || c == '%') return false;
    return true;
}

bool target_is_path(std::string_view target, std::string_view path) {
    // Only escapes of unreserved characters mean those characters (RFC 3986,
    // 6.2.2.2); any other escape ("%2F", "%00") stays three characters, and a
    // served path holds no '%', so such a target never matches.
    std::string_view sent = path_part(target);
    // got counts the bytes of path matched so far; the target is compared as it is decoded, with
    // no copy.
    std::size_t got = 0;
    for (std::size_t p = 0; p < sent.size();) {
        std::size_t at = p;
        unsigned char c = next_decoded(sent, p);
        // An advance of 3 shows that an escape was decoded, as a plain byte advances p by 1.
        if (p - at == 3 && !unreserved(c)) return false;
        if (got >= path.size() || c != static_cast<unsigned char>(path[got])) return false;
        ++got;
    }
    // A target that ends early, such as "/metric" for "/metrics", has matched every byte but is
    // still too short.
    return got == path.size();
}

query_format format_in_query(std::string_view target) {
    std::string_view query = query_part(target);
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // The name is compared as sent, without decoding, and other parameters are skipped. The
        // first "format=" decides the result, even when its value is empty or unknown.
        if (pair.substr(0, 7) != "format=") continue;
        std::string_view raw = pair.substr(7);
        // The longest known value, "openmetrics", has 11 bytes, so a value that overflows these 16
        // can be called invalid without reading on.
        char value[16];
        std::size_t n = 0;
        for (std::size_t p = 0; p < raw.size();) {
            if (n == sizeof value) return query_format::invalid;
            char c = ' ';
            // In a query '+' stands for a space. No known format contains one, so such a value
            // ends up invalid.
            if (raw[p] == '+')
                ++p;
            else
                c = static_cast<char>(next_decoded(raw, p));
            value[n++] = c;
        }
        std::string_view v(value, n);
        if (v == "text") return query_format::text;
        if (v == "openmetrics") return query_format::openmetrics;
        if (v == "protobuf") return query_format::protobuf;
        return query_format::invalid;
    }
    return query_format::none;
}

bool accepts_gzip(const char *header) {
    // An explicit gzip entry has to beat "*" wherever it stands in the list, so the two are
    // recorded apart and weighed at the end.
    int gzip = -1, star = -1;  // not listed, refused (0), accepted (1)
    if (header == nullptr) return false;
    const char *p = header;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        const char *name = p;
        while (*p != '\0' && *p != ',' && *p != ';' && *p != ' ' && *p != '\t') ++p;
        auto len = static_cast<std::size_t>(p - name);
        // A coding listed without a weight is accepted.
        int accepted = 1;
        while (*p != '\0' && *p != ',') {  // parameters: only q matters
            // Moves on one character at a time to the next ';', which also steps over the rest of
            // a parameter that was not recognised.
            if (*p++ != ';') continue;
            p = skip_space(p);
            if (*p == 'q' || *p == 'Q') {
                // Requiring '=' after the q keeps a longer name beginning with q from being read
                // as the weight.
                const char *eq = skip_space(p + 1);
                if (*eq == '=') {
                    p = skip_space(eq + 1);
                    accepted = zero_weight(p) ? 0 : 1;
                }
            }
        }
        if ((len == 4 && strncasecmp(name, "gzip", 4) == 0) || (len == 6 && strncasecmp(name, "x-gzip", 6) == 0))
            gzip = accepted;
        else if (len == 1 && *name == '*')
            star = accepted;
    }
    // "gzip;q=0, *" gives false, as the explicit refusal wins; "*;q=0.5" gives true; a header
    // naming neither gives false.
    return gzip >= 0 ? gzip == 1 : star > 0;
}

bool basic_credentials(std::string_view header, std::string &user, std::string &password) {
    // The scheme must be followed by a space or tab, so "Basicabc" is refused. The size test
    // guards header[5].
    if (!starts_with_nocase(header, "basic") || header.size() < 6 || (header[5] != ' ' && header[5] != '\t'))
        return false;
    std::string_view token = header.substr(6);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    // At most two '=' are counted as padding; a third stays in digits and fails in base64_value.
    std::size_t pad = 0;
    while (pad < token.size() && pad < 2 && token[token.size() - 1 - pad] == '=') ++pad;
    std::string_view digits = token.substr(0, token.size() - pad);
    // One digit left over from groups of four carries only 6 bits, too few for a byte. Padding may
    // be left out, but if present it must complete the last group.
    if (digits.empty() || digits.size() % 4 == 1 || (pad > 0 && (digits.size() + pad) % 4 != 0)) return false;
    std::string decoded;
    decoded.reserve(digits.size() / 4 * 3 + 2);
    unsigned long bits = 0;
    int held = 0;
    for (char c : digits) {
        int v = base64_value(c);
        if (v < 0) return false;
        // "YTpi" has the values 24, 19, 41 and 34, whose 24 bits are the bytes of "a:b". Older
        // bits may run off the top of bits, since only the lowest held ones are still needed.
        bits = (bits << 6) | static_cast<unsigned long>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            decoded += static_cast<char>((bits >> held) & 0xff);
        }
    }
    // The bits left over must be zero: one text per byte sequence.
    if ((bits & ((1ul << held) - 1)) != 0) return false;
    // A NUL would end the password early in crypt_r, which takes a C string, so different
    // passwords could pass as the same one.
    if (decoded.find('\0') != std::string::npos) return false;
    // The first colon separates the two, so a password may contain colons and a user name may not.
    std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    user.assign(decoded, 0, colon);
    password.assign(decoded, colon + 1, std::string::npos);
    // Clears the decoded pair; the caller wipes its own copy of the password.
    std::fill(decoded.begin(), decoded.end(), '\0');
    return true;
}

double timeout_seconds(const char *header) {
    if (header == nullptr) return 0;
    const char *p = skip_space(header);
    // digits [. digits] [e [+-] digits], read as a decimal without the locale.
    double whole = 0;
    // Counts digits on both sides of the point, so "5." and ".5" are numbers but "." is not.
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) whole = whole * 10 + (*p - '0');
    double fraction = 0, scale = 1;
    if (*p == '.') {
        for (++p; *p >= '0' && *p <= '9'; ++p, ++digits) {
            scale /= 10;
            fraction += (*p - '0') * scale;
        }
    }
    if (digits == 0) return 0;
    int exponent = 0;
    if (*p == 'e' || *p == 'E') {
        ++p;
        int sign = 1;
        if (*p == '+' || *p == '-') sign = *p++ == '-' ? -1 : 1;
        if (!(*p >= '0' && *p <= '9')) return 0;
        // The exponent stops growing once it reaches 1000, so it stays below 10000 and a long run
        // of digits cannot overflow the int. The remaining digits are still consumed for the check
        // of the end.
        for (; *p >= '0' && *p <= '9'; ++p)
            if (exponent < 1000) exponent = exponent * 10 + (*p - '0');
        exponent *= sign;
    }
    if (*skip_space(p) != '\0') return 0;
    // "1.5e1" gives (1 + 0.5) * 10 = 15. An exponent too large or too small makes this infinite or
    // 0, and both are returned as 0, the same as no timeout.
    double value = (whole + fraction) * std::pow(10.0, exponent);
    return std::isfinite(value) && value > 0 ? value : 0;
}

bool parse_listen(const char *text, listen_address &out) {
    if (text == nullptr) return false;
    std::string_view all(text);
    std::string_view host, port;
    if (!all.empty() && all[0] == '[') {
        std::size_t close = all.find(']');
        // The bracket must be followed by ':' directly. In "[::1]:9100" close is 4, so the host is
        // "::1" and the port starts at index 6.
        if (close == std::string_view::npos || close + 1 >= all.size() || all[close + 1] != ':') return false;
        host = all.substr(1, close - 1);
        port = all.substr(close + 2);
        if (host.empty()) return false;
    } else {
        std::size_t colon = all.rfind(':');
        // A second colon, as in "::1:9100", would leave it unclear where the address ends.
        if (colon == std::string_view::npos || all.substr(0, colon).find(':') != std::string_view::npos)
            return false;  // IPv6 needs the brackets
        host = all.substr(0, colon);
        port = all.substr(colon + 1);
    }
    // Digits only and at most five of them: strtol then sees no sign or space and cannot overflow,
    // and only the upper bound is left to test.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    long number = std::strtol(std::string(port).c_str(), nullptr, 10);
    if (number > 65535) return false;
    // From here on out is modified, even if the address is refused further down.
    std::memset(&out, 0, sizeof out);
    // An empty host takes the IPv6 wildcard address and sets any, without asking getaddrinfo.
    if (host.empty()) {  // ":PORT"
        auto *six = reinterpret_cast<sockaddr_in6 *>(&out.address);
        six->sin6_family = AF_INET6;
        six->sin6_addr = in6addr_any;
        six->sin6_port = htons(static_cast<uint16_t>(number));
        out.size = sizeof *six;
        out.any = true;
        return true;
    }
    if (host.size() > 64 || host.find('\0') != std::string_view::npos) return false;
    std::string host_text(host);
    addrinfo hints{};
    // The family follows the brackets, so an IPv4 address inside them or a bare IPv6 one is
    // refused.
    hints.ai_family = all[0] == '[' ? AF_INET6 : AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST rules out name lookups: "localhost" fails at once instead of waiting for a
    // resolver.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *found = nullptr;
    if (getaddrinfo(host_text.c_str(), std::string(port).c_str(), &hints, &found) != 0 || found == nullptr)
        return false;
    // The result is copied only if it fits, and the list is freed either way before returning.
    bool fits = found->ai_addrlen <= sizeof out.address;
    if (fits) {
        std::memcpy(&out.address, found->ai_addr, found->ai_addrlen);
        out.size = found->ai_addrlen;
    }
    freeaddrinfo(found);
    return fits;
}

}  // namespace mexpo::http
