#include "delivery/text_checks.h"

#include <cstring>

namespace mexpo {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One line, [p, eol), that is not a comment.
bool line_has_timestamp(const char *p, const char *eol) {
    while (p < eol && *p != '{' && !is_blank(*p)) ++p;  // the metric name
    if (p < eol && *p == '{') {
        bool quoted = false;
        for (++p; p < eol; ++p) {
            if (quoted) {
                if (*p == '\\') {
                    if (p + 1 < eol) ++p;  // the escaped byte is part of the value
                } else if (*p == '"') {
                    quoted = false;
                }
            } else if (*p == '"') {
                quoted = true;
            } else if (*p == '}') {
                ++p;
                break;
            }
        }
    }
    while (p < eol && is_blank(*p)) ++p;
    while (p < eol && !is_blank(*p)) ++p;  // the value
    while (p < eol && is_blank(*p)) ++p;
    return p < eol;  // a third field: the timestamp
}

}  // namespace

bool text_has_timestamp(const char *text, std::size_t len) noexcept {
    if (text == nullptr) return false;
    const char *p = text;
    const char *const end = text + len;
    while (p < end) {
        const void *nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        const char *eol = nl != nullptr ? static_cast<const char *>(nl) : end;
        if (*p != '#' && line_has_timestamp(p, eol)) return true;
        p = eol < end ? eol + 1 : end;
    }
    return false;
}

}  // namespace mexpo
