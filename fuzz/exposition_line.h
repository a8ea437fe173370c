// A small reader for one sample line, for checking what the library wrote:
//   name{label="value",...} value[ timestamp]\n
// It is written from the format's grammar, independently of the library.
#ifndef MEXPO_FUZZ_EXPOSITION_LINE_H
#define MEXPO_FUZZ_EXPOSITION_LINE_H

#include <string>
#include <utility>
#include <vector>

namespace fuzzcheck {

struct SampleLine {
    std::string name;
    std::vector<std::pair<std::string, std::string>> labels;  // values unescaped
    std::string value;
    std::string timestamp;
};

inline bool is_metric_char(char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
           (!first && c >= '0' && c <= '9');
}

inline bool is_label_name(const std::string &name) {
    if (name.empty() || name == "__name__") return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                  (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Returns false when the text is not exactly one well-formed sample line.
inline bool read_sample_line(const std::string &text, SampleLine *out) {
    size_t i = 0, n = text.size();
    if (n == 0 || text[n - 1] != '\n') return false;
    while (i < n && is_metric_char(text[i], i == 0)) out->name += text[i++];
    if (out->name.empty()) return false;
    if (text[i] == '{') {
        ++i;
        for (bool first = true; text[i] != '}'; first = false) {
            if (!first && text[i++] != ',') return false;
            std::string name, value;
            while (i < n && text[i] != '=') name += text[i++];
            if (!is_label_name(name) || text.compare(i, 2, "=\"") != 0) return false;
            i += 2;
            while (i < n && text[i] != '"') {
                char c = text[i++];
                if (c == '\n') return false;  // a raw line feed ends the line
                if (c == '\\') {
                    char e = text[i++];
                    if (e == '\\' || e == '"') c = e;
                    else if (e == 'n') c = '\n';
                    else return false;
                }
                value += c;
            }
            if (i >= n) return false;
            ++i;  // closing quote
            out->labels.emplace_back(std::move(name), std::move(value));
        }
        ++i;  // '}'
        if (out->labels.empty()) return false;  // "{}" is never written
    }
    if (text[i++] != ' ') return false;
    while (i < n && text[i] != ' ' && text[i] != '\n') out->value += text[i++];
    if (out->value.empty()) return false;
    if (text[i] == ' ') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') out->timestamp += text[i++];
        if (out->timestamp.empty()) return false;
    }
    return i == n - 1;
}

}  // namespace fuzzcheck

#endif
