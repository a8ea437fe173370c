// mexpo_negotiate on arbitrary headers: it must never read past the NUL
// (the header is copied into an allocation of exactly its size), give the
// same answer every time, ignore whatever follows the NUL, and agree with a
// slow reference written here in another way: the header cut into elements
// and parameters at the commas and semicolons outside quoted strings, each
// piece trimmed and then checked whole.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mexpo.h"

namespace {

bool is_token_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token(const std::string &s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (!is_token_byte(c)) return false;
    }
    return true;
}

bool quotable(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// A whole quoted string: its text with the \x pairs undone, or false.
bool unquote(const std::string &s, std::string *text) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    text->clear();
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') return false;
        if (c == '\\') {
            if (i + 2 >= s.size()) return false;  // the pair would take the closing quote
            c = static_cast<unsigned char>(s[++i]);
        }
        if (!quotable(c)) return false;
        text->push_back(static_cast<char>(c));
    }
    return true;
}

std::string trim(const std::string &s) {
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return s.substr(a, b - a);
}

std::string lowered(std::string s) {
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Cuts s at every `sep` outside quoted strings; false when a quoted string
// is left open.
bool split(const std::string &s, char sep, std::vector<std::string> *pieces) {
    pieces->assign(1, "");
    bool quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted && c == '\\' && i + 1 < s.size()) {
            pieces->back() += c;
            c = s[++i];
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == sep && !quoted) {
            pieces->emplace_back();
            continue;
        }
        pieces->back() += c;
    }
    return !quoted;
}

// The weight in thousandths, or -1.
int weight(const std::string &v) {
    if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return -1;
    if (v.size() > 1 && v[1] != '.') return -1;
    for (std::size_t i = 2; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9' || (v[0] == '1' && v[i] != '0')) return -1;
    }
    return static_cast<int>(std::lround(std::strtod(v.c_str(), nullptr) * 1000));
}

// -1 unreadable, else the format.
int reference(const std::string &header) {
    std::vector<std::string> elements;
    if (!split(header, ',', &elements)) return -1;
    int best_om = -1, best_text = -1;
    for (const std::string &raw : elements) {
        std::string element = trim(raw);
        if (element.empty()) continue;
        std::vector<std::string> pieces;
        if (!split(element, ';', &pieces)) return -1;
        std::string range = lowered(trim(pieces[0]));
        std::size_t slash = range.find('/');
        if (slash == std::string::npos) return -1;
        std::string type = range.substr(0, slash), subtype = range.substr(slash + 1);
        if (!is_token(type) || !is_token(subtype) || (type == "*" && subtype != "*")) return -1;
        int q = 1000, weights = 0, versions = 0;
        std::string version;
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            std::string parameter = trim(pieces[i]);
            if (parameter.empty()) continue;
            std::size_t eq = parameter.find('=');
            if (eq == std::string::npos) return -1;
            std::string name = lowered(parameter.substr(0, eq)), raw_value = parameter.substr(eq + 1), value;
            if (!is_token(name)) return -1;
            bool quoted = !raw_value.empty() && raw_value[0] == '"';
            if (quoted ? !unquote(raw_value, &value) : !is_token(raw_value)) return -1;
            if (!quoted) value = raw_value;
            if (name == "q") {
                if (quoted || ++weights > 1 || (q = weight(value)) < 0) return -1;
            } else if (name == "version") {
                if (++versions > 1) return -1;
                version = value;
            }
        }
        bool any_version = versions == 0;
        if (type == "application" && subtype == "openmetrics-text" &&
            (any_version || version == "1.0.0" || version == "0.0.1")) {
            best_om = std::max(best_om, q);
        }
        if ((type == "text" && subtype == "plain" && (any_version || version == "0.0.4")) ||
            (type == "text" && subtype == "*") || (type == "*" && subtype == "*")) {
            best_text = std::max(best_text, q);
        }
    }
    return best_om > 0 && best_om >= best_text ? MEXPO_FORMAT_OPENMETRICS : MEXPO_FORMAT_TEXT;
}

[[noreturn]] void fail(const char *what, const std::string &header) {
    std::fprintf(stderr, "%s for the header \"", what);
    for (unsigned char c : header) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') std::fputc(c, stderr);
        else std::fprintf(stderr, "\\x%02x", c);
    }
    std::fprintf(stderr, "\"\n");
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The header up to the first NUL, in an allocation of exactly its size.
    std::size_t length = 0;
    while (length < size && data[length] != 0) ++length;
    std::unique_ptr<char[]> exact(new char[length + 1]);
    std::memcpy(exact.get(), data, length);
    exact[length] = '\0';
    const std::string header(exact.get(), length);

    mexpo_format_t got = mexpo_negotiate(exact.get());
    if (got != MEXPO_FORMAT_TEXT && got != MEXPO_FORMAT_OPENMETRICS) fail("a value outside mexpo_format_t", header);
    if (mexpo_negotiate(exact.get()) != got) fail("a second answer that differs", header);
    if (length < size) {  // the bytes after the NUL must not count
        std::unique_ptr<char[]> whole(new char[size]);
        std::memcpy(whole.get(), data, size);
        if (mexpo_negotiate(whole.get()) != got) fail("bytes after the NUL changed the answer", header);
    }
    int want = reference(header);
    if (want < 0) want = MEXPO_FORMAT_TEXT;  // unreadable
    if (got != want) {
        fail(got == MEXPO_FORMAT_OPENMETRICS ? "OpenMetrics where the reference says text"
                                             : "text where the reference says OpenMetrics",
             header);
    }
    return 0;
}
