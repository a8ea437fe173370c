// The fuzzers' OpenMetrics texts, kept for the strict parser: with
// MEXPO_FUZZ_DUMP=DIR in the environment, a target calls dump_openmetrics
// on each exposition buffer it is done with, and every OpenMetrics text is
// written to DIR, one file per distinct text (named by its hash). Without
// the variable nothing happens, so a fuzz run is not slowed. run-fuzz.sh
// replays each corpus once in this mode and runs
// tests/openmetrics/check_openmetrics.py over DIR.
#ifndef MEXPO_FUZZ_OM_DUMP_H
#define MEXPO_FUZZ_OM_DUMP_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mexpo.h"

namespace fuzzdump {

inline const char *directory() {
    static const char *dir = std::getenv("MEXPO_FUZZ_DUMP");
    return dir != nullptr && dir[0] != '\0' ? dir : nullptr;
}

// Writes data to DIR/<hash of data><extension>, one file per distinct
// content; a dump that cannot be written stops the process, since a replay
// that loses what it was to check must not pass. `what` names the dump in
// that message.
inline void write_dump(const char *dir, const char *data, std::size_t length, const char *extension,
                       const char *what) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
    char name[40];
    std::snprintf(name, sizeof name, "/%016llx%s", static_cast<unsigned long long>(hash), extension);
    const std::string path = std::string(dir) + name;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, length, f) != length || std::fclose(f) != 0) {
        std::fprintf(stderr, "%s: cannot write %s\n", what, path.c_str());
        std::abort();
    }
}

// Ends the exposition of an OpenMetrics buffer (a finished one keeps its
// "# EOF" line: the second mexpo_finish is refused and writes nothing) and
// writes the text. Call it with no allocation made to fail.
inline void dump_openmetrics(mexpo_buffer_t *buffer) {
    const char *dir = directory();
    if (dir == nullptr || buffer == nullptr || mexpo_buffer_format(buffer) != MEXPO_FORMAT_OPENMETRICS) return;
    mexpo_finish(buffer);
    write_dump(dir, mexpo_buffer_data(buffer), mexpo_buffer_len(buffer), ".om", "om_dump");
}

}  // namespace fuzzdump

#endif
