// The Accept header of a scrape, read as HTTP writes it:
//
//   Accept      = [ element ] *( OWS "," OWS [ element ] )    empty elements allowed
//   element     = type "/" subtype *( OWS ";" OWS [ parameter ] )
//   parameter   = name "=" ( token / quoted-string )           no space around "="
//   q           = "0" [ "." 0*3DIGIT ] / "1" [ "." 0*3"0" ]    the weight, unquoted
//
// Types, subtypes and parameter names are compared without regard to ASCII
// case; a version is compared as its text (a quoted one once its \x pairs
// are undone). A header that breaks these rules anywhere, or names q or
// version twice in one element, is unreadable and gets the text format: a
// scraper that cannot write its header cannot be trusted to read
// OpenMetrics either.
//
// Each format the caller offers gets the highest weight of the ranges it
// matches: OpenMetrics an application/openmetrics-text range of a version
// this library writes (1.0.0, 0.0.1, or none given); text text/plain of
// version 0.0.4 or none, text/*, and */* (whatever their parameters);
// protobuf only application/vnd.google.protobuf naming
// proto=io.prometheus.client.MetricFamily and encoding=delimited, once each.
// The format of the highest weight above 0 wins, ties going to protobuf,
// then OpenMetrics, then text; with no such format the answer is text. The
// wildcards alone never choose OpenMetrics or protobuf: a scraper that asks
// for anything gets the older format, which every scraper reads, and a
// scraper that reads protobuf says so by name.
#include "api/negotiate.h"

#include <cstddef>

namespace mexpo {
namespace {

// The bytes of an HTTP token: letters, digits and !#$%&'*+-.^_`|~.
struct TokenBytes {
    bool in[256] = {};
    constexpr TokenBytes() {
        for (const char *p = "!#$%&'*+-.^_`|~"; *p != '\0'; ++p) in[static_cast<unsigned char>(*p)] = true;
        for (int c = '0'; c <= '9'; ++c) in[c] = true;
        for (int c = 'a'; c <= 'z'; ++c) in[c] = in[c - 'a' + 'A'] = true;
    }
};
constexpr TokenBytes kTokenBytes{};

bool is_space(char c) { return c == ' ' || c == '\t'; }

const char *skip_space(const char *p) {
    while (is_space(*p)) ++p;
    return p;
}

// The length of the token at p; 0 when there is none. The NUL is no token
// byte, so the scan stops at the end of the header.
std::size_t token_length(const char *p) {
    std::size_t n = 0;
    while (kTokenBytes.in[static_cast<unsigned char>(p[n])]) ++n;
    return n;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the n bytes at p are `word` (lower case) in any ASCII case.
bool same_word(const char *p, std::size_t n, const char *word) {
    for (std::size_t i = 0; i < n; ++i) {
        if (word[i] == '\0' || lower(p[i]) != word[i]) return false;
    }
    return word[n] == '\0';
}

// A byte that may stand in a quoted string, or after its backslash: tab,
// space, and everything from 0x21 up but DEL.
bool is_quoted_byte(char c) {
    unsigned char b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7f);
}

// Past the quoted string that starts at p (at its '"'); null when it is not
// closed before the NUL or holds a byte it may not.
const char *skip_quoted(const char *p) {
    for (++p;; ++p) {
        if (*p == '"') return p + 1;
        if (*p == '\\') ++p;  // the pair's second byte, checked next
        if (!is_quoted_byte(*p)) return nullptr;
    }
}

// A parameter value as the header holds it: a token, or a quoted string's
// bytes between the quotes.
struct Value {
    const char *start = nullptr;
    std::size_t length = 0;
    bool quoted = false;
};

bool value_is(const Value &value, const char *word) {
    const char *p = value.start, *end = value.start + value.length;
    for (; p < end; ++p, ++word) {
        char c = *p;
        if (value.quoted && c == '\\') c = *++p;
        if (*word != c) return false;
    }
    return *word == '\0';
}

// The weight in thousandths (0 to 1000), or -1 when the value is no weight.
int weight_of(const Value &value) {
    if (value.quoted || value.length == 0 || value.length > 5) return -1;
    const char *p = value.start;
    if (p[0] != '0' && p[0] != '1') return -1;
    int weight = p[0] == '1' ? 1000 : 0;
    if (value.length == 1) return weight;
    if (p[1] != '.') return -1;
    int scale = 100;
    for (std::size_t i = 2; i < value.length; ++i, scale /= 10) {
        if (p[i] < '0' || p[i] > '9') return -1;
        weight += (p[i] - '0') * scale;
    }
    return weight <= 1000 ? weight : -1;  // 1.000 at most
}

enum class Kind { kOther, kOpenMetrics, kTextPlain, kWildcard, kProtobuf };

// One element of the header: what it names, the version it asks for, and
// its weight; for protobuf also the message type and the encoding, each
// counted so that one named twice can be told apart.
struct Range {
    Kind kind = Kind::kOther;
    bool has_version = false;
    Value version;
    int weight = 1000;
    int protos = 0, encodings = 0;
    Value proto, encoding;
};

Kind kind_of(const char *type, std::size_t type_length, const char *subtype, std::size_t subtype_length) {
    bool any_subtype = subtype_length == 1 && subtype[0] == '*';
    if (type_length == 1 && type[0] == '*') return any_subtype ? Kind::kWildcard : Kind::kOther;
    if (same_word(type, type_length, "text")) {
        if (any_subtype) return Kind::kWildcard;
        if (same_word(subtype, subtype_length, "plain")) return Kind::kTextPlain;
    } else if (same_word(type, type_length, "application")) {
        if (same_word(subtype, subtype_length, "openmetrics-text")) return Kind::kOpenMetrics;
        if (same_word(subtype, subtype_length, "vnd.google.protobuf")) return Kind::kProtobuf;
    }
    return Kind::kOther;
}

// Reads the element at p (past any space before it) into *range; returns
// where it ends (before the space ahead of the next ',' or the NUL), or
// null when it is unreadable.
const char *read_range(const char *p, Range *range) {
    std::size_t type_length = token_length(p);
    if (type_length == 0 || p[type_length] != '/') return nullptr;
    const char *subtype = p + type_length + 1;
    std::size_t subtype_length = token_length(subtype);
    if (subtype_length == 0) return nullptr;
    // "*/plain" names nothing.
    if (type_length == 1 && p[0] == '*' && !(subtype_length == 1 && subtype[0] == '*')) return nullptr;
    range->kind = kind_of(p, type_length, subtype, subtype_length);
    p = subtype + subtype_length;
    bool has_weight = false;
    for (;;) {
        const char *next = skip_space(p);
        if (*next != ';') return p;
        p = skip_space(next + 1);
        if (*p == ';' || *p == ',' || *p == '\0') continue;  // an empty parameter
        std::size_t name_length = token_length(p);
        if (name_length == 0 || p[name_length] != '=') return nullptr;
        const char *name = p;
        Value value;
        p += name_length + 1;
        if (*p == '"') {
            const char *end = skip_quoted(p);
            if (end == nullptr) return nullptr;
            value = {p + 1, static_cast<std::size_t>(end - p - 2), true};
            p = end;
        } else {
            value = {p, token_length(p), false};
            if (value.length == 0) return nullptr;
            p += value.length;
        }
        if (same_word(name, name_length, "q")) {
            range->weight = weight_of(value);
            if (range->weight < 0 || has_weight) return nullptr;
            has_weight = true;
        } else if (same_word(name, name_length, "version")) {
            if (range->has_version) return nullptr;
            range->has_version = true;
            range->version = value;
        } else if (same_word(name, name_length, "proto")) {
            ++range->protos;
            range->proto = value;
        } else if (same_word(name, name_length, "encoding")) {
            ++range->encodings;
            range->encoding = value;
        }
    }
}

}  // namespace

mexpo_format_t negotiate_among(const char *accept, unsigned formats) {
    if (accept == nullptr) return MEXPO_FORMAT_TEXT;
    int best_openmetrics = -1, best_text = -1, best_protobuf = -1;
    const char *p = accept;
    for (;;) {
        p = skip_space(p);
        if (*p == '\0') break;
        if (*p == ',') {  // an empty element
            ++p;
            continue;
        }
        Range range;
        p = read_range(p, &range);
        if (p == nullptr) return MEXPO_FORMAT_TEXT;
        p = skip_space(p);
        if (*p == ',') {
            ++p;
        } else if (*p != '\0') {
            return MEXPO_FORMAT_TEXT;
        }
        const Value &v = range.version;
        switch (range.kind) {
            case Kind::kOpenMetrics:
                if (!range.has_version || value_is(v, "1.0.0") || value_is(v, "0.0.1")) {
                    if (range.weight > best_openmetrics) best_openmetrics = range.weight;
                }
                break;
            case Kind::kTextPlain:
                if (!range.has_version || value_is(v, "0.0.4")) {
                    if (range.weight > best_text) best_text = range.weight;
                }
                break;
            case Kind::kWildcard:
                if (range.weight > best_text) best_text = range.weight;
                break;
            case Kind::kProtobuf:
                if (range.protos == 1 && range.encodings == 1 &&
                    value_is(range.proto, "io.prometheus.client.MetricFamily") &&
                    value_is(range.encoding, "delimited")) {
                    if (range.weight > best_protobuf) best_protobuf = range.weight;
                }
                break;
            case Kind::kOther:
                break;
        }
    }
    // From the last in the order of ties to the first: each later one wins
    // when its weight is above 0 and at least the best so far.
    mexpo_format_t chosen = MEXPO_FORMAT_TEXT;
    int best = (formats & MEXPO_FORMAT_MASK(MEXPO_FORMAT_TEXT)) != 0 ? best_text : -1;
    if ((formats & MEXPO_FORMAT_MASK(MEXPO_FORMAT_OPENMETRICS)) != 0 && best_openmetrics > 0 &&
        best_openmetrics >= best) {
        chosen = MEXPO_FORMAT_OPENMETRICS;
        best = best_openmetrics;
    }
    if ((formats & MEXPO_FORMAT_MASK(MEXPO_FORMAT_PROTOBUF)) != 0 && best_protobuf > 0 &&
        best_protobuf >= best) {
        chosen = MEXPO_FORMAT_PROTOBUF;
    }
    return chosen;
}

mexpo_format_t negotiate(const char *accept) {
    return negotiate_among(accept, MEXPO_FORMAT_MASK(MEXPO_FORMAT_TEXT) |
                                       MEXPO_FORMAT_MASK(MEXPO_FORMAT_OPENMETRICS));
}

}  // namespace mexpo
