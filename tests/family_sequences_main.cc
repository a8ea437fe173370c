// Prints the text a random call sequence leaves in a text-format exposition
// buffer, for promtool (promtool_sequences.sh); every call is first held
// against the family model, as the unit tests do.
//   family_sequences SEED CALLS [whole]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "family_sequences.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: family_sequences SEED CALLS [whole]\n");
        return 2;
    }
    const bool whole = argc > 3 && std::strcmp(argv[3], "whole") == 0;
    const familyseq::Result r =
        familyseq::run_sequence(std::strtoull(argv[1], nullptr, 10),
                                whole ? familyseq::Mode::kWhole : familyseq::Mode::kChaotic,
                                std::strtoul(argv[2], nullptr, 10));
    if (!r.failure.empty()) {
        std::fprintf(stderr, "family_sequences: %s\n", r.failure.c_str());
        return 1;
    }
    std::fwrite(r.exposition_text.data(), 1, r.exposition_text.size(), stdout);
    return 0;
}
