// Metadata lines (# HELP, # TYPE) and the one-call gauge and counter, which
// write HELP, TYPE and a sample one line after the other.
#include <cstring>
#include <string_view>

#include "core/error.h"
#include "lines/line.h"
#include "lines/lines.h"
#include "lines/vocabulary.h"

namespace mexpo {

namespace {

// "# <keyword> name <body>\n", the body put by put_body(out).
template <typename PutBody>
Status append_metadata(mexpo_buffer_t *buffer, std::string_view keyword, const char *name,
                       Message invalid_name, PutBody &&put_body) {
    std::size_t name_len;
    if (Status status = check_buffer_and_name(buffer, name, invalid_name, &name_len); !status.ok())
        return status;
    return append_described(buffer, [&](auto &out) {
        out.text("# ", 2);
        out.text(keyword);
        out.byte(' ');
        out.text(name, name_len);
        out.byte(' ');
        put_body(out);
        out.byte('\n');
    });
}

}  // namespace

Status emit_help(mexpo_buffer_t *buffer, const char *name, const char *help) {
    if (help == nullptr) help = "";
    std::size_t help_len = std::strlen(help);
    return append_metadata(buffer, "HELP", name, msg::kInvalidNameHelp, [&](auto &out) {
        out.escaped(kTextVocabulary.help_escapes, help, help_len);
    });
}

Status emit_type(mexpo_buffer_t *buffer, const char *name, mexpo_metric_type_t metric_type) {
    std::string_view word = kTextVocabulary.type_word(metric_type);
    return append_metadata(buffer, "TYPE", name, msg::kInvalidNameType,
                           [&](auto &out) { out.text(word); });
}

Status emit_metric(mexpo_buffer_t *buffer, const char *name, const char *help,
                   const label_input_t &labels, double value, mexpo_metric_type_t metric_type) {
    if (buffer == nullptr || name == nullptr) return msg::kNullBufferOrName;
    // Lines already written stay when a later step fails; each step on its
    // own appends a whole line or nothing.
    if (help != nullptr && help[0] != '\0') {
        if (Status status = emit_help(buffer, name, help); !status.ok()) return status;
    }
    if (Status status = emit_type(buffer, name, metric_type); !status.ok()) return status;
    return emit_sample(buffer, name, labels, value, 0);
}

}  // namespace mexpo
