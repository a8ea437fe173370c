// Random call sequences run in a line buffer (mexpo_buffer_create) and in a
// text-format exposition buffer side by side, each call held against the
// family model (family_model.h): the exposition buffer refuses exactly the
// calls the model refuses, with the model's message in both message slots
// and its text unchanged (a gauge or counter keeping the whole HELP and
// TYPE lines it wrote before the refused step), and every call it accepts
// appends exactly what the line buffer appends for it, but for the
// documented differences: a gauge or counter on the open family of its
// type writes only its sample line, and a series call on a family that is
// not open writes the family's TYPE line first.
#ifndef MEXPO_TESTS_FAMILY_SEQUENCES_H
#define MEXPO_TESTS_FAMILY_SEQUENCES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace familyseq {

enum class Mode {
    // Calls over a few names, with suffixes, labels and values drawn from
    // small pools, so that families collide, repeat and split; some calls
    // have invalid arguments.
    kChaotic,
    // Sequences that already keep each family whole (HELP and TYPE once,
    // before the samples, no series twice), all arguments valid.
    kWhole,
};

struct Result {
    std::string failure;          // the first call that differs from the model; "" for none
    std::string exposition_text;  // the exposition buffer's text at the end
    std::string line_text;        // the line buffer's text at the end
    // Every call was accepted and none was one of the documented
    // differences, since the last reset.
    bool same_calls = true;
    std::size_t calls = 0;
    std::map<std::string, std::size_t> refusals;  // message -> calls the exposition buffer refused with it
};

Result run_sequence(std::uint64_t seed, Mode mode, std::size_t calls);

}  // namespace familyseq

#endif
