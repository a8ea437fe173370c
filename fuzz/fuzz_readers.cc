// The fast scanner against the full JSON reader: whenever the scanner takes
// a text, both must give the same verdict, message and label block.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "error.h"
#include "labels.h"

namespace {

struct Outcome {
    int rc;
    std::string message, block;
};

Outcome finish(mexpo::label_set_t *set, int rc) {
    if (rc == 0) rc = mexpo::detail::label_set_finish(set);
    if (rc != 0) return {rc, mexpo::last_error(), ""};
    std::string block(set->block_len, '\0');
    char *end = mexpo::label_set_append(block.data(), set);
    if (static_cast<size_t>(end - block.data()) != set->block_len) std::abort();
    return {0, "", block};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();
    mexpo::label_set_t fast_set;
    if (!mexpo::detail::fast_label_scan(text.c_str(), &fast_set)) return 0;
    Outcome fast = finish(&fast_set, 0);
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
