// The fast scanner against the full JSON reader: whenever the scanner takes
// a text, both must give the same verdict, message and label block. And the
// allocation-free syntax check against the JSON library's own verdict.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "text/sink.h"
#include "labels/label_set.h"

namespace {

struct Outcome {
    int rc;
    std::string message, block;
};

Outcome finish(mexpo::label_set_t *set, mexpo::Status status) {
    if (status.ok()) status = mexpo::detail::label_set_finish(set);
    if (!status.ok()) return {-1, status.message(), ""};
    mexpo::Measure measure;
    mexpo::put_labels(measure, *set);
    std::string block(measure.size(), '\0');
    mexpo::Write write(block.data());
    mexpo::put_labels(write, *set);
    if (write.end() != block.data() + block.size()) std::abort();
    return {0, "", block};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    // The JSON library skips a byte-order mark, which label texts refuse
    // before any reader sees them.
    if (text.compare(0, 3, "\xef\xbb\xbf") != 0 &&
        mexpo::detail::json_text_well_formed(text.c_str(), text.size()) != nlohmann::json::accept(text)) {
        std::fprintf(stderr, "syntax check and JSON library differ on: %s\n", text.c_str());
        std::abort();
    }
    mexpo::label_set_t fast_set;
    if (!mexpo::detail::fast_label_scan(text.c_str(), text.size(), &fast_set)) return 0;
    Outcome fast = finish(&fast_set, {});
    mexpo::label_set_t full_set;
    Outcome full = finish(&full_set, mexpo::detail::json_label_read(text.c_str(), text.size(), &full_set));
    if (fast.rc != full.rc || fast.message != full.message || fast.block != full.block) {
        std::fprintf(stderr, "readers differ on: %s\nfast: %d %s %s\nfull: %d %s %s\n", text.c_str(),
                     fast.rc, fast.message.c_str(), fast.block.c_str(), full.rc, full.message.c_str(),
                     full.block.c_str());
        std::abort();
    }
    return 0;
}
