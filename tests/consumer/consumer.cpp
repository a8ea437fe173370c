// The C++ header used by an installed-library consumer, against the shared library.
#include <mexpo.hpp>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

// Builds a gauge and a histogram through the header's buffer, compares each text with the exact
// lines expected, then checks that a refused sample throws and that header and library report the
// same version. One buffer serves throughout: it is reset between the two texts and moved before
// the refused call. Text mismatches go to stderr and are counted, so a later check still runs
// after an earlier one fails.
int main() {
    int failures = 0;
    auto expect = [&failures](std::string_view got, std::string_view expected, const char *what) {
        if (got != expected) {
            std::fprintf(stderr, "%s: got \"%.*s\"\n", what, static_cast<int>(got.size()), got.data());
            ++failures;
        }
    };

    mexpo::buffer b;
    const std::string path = "C:\\new\\table";
    b.gauge("disk_free_bytes", "Free bytes.", {{"path", path.c_str()}, {"dev", "sda1"}}, 1024);
    expect(b.text(),
           "# HELP disk_free_bytes Free bytes.\n# TYPE disk_free_bytes gauge\n"
           "disk_free_bytes{dev=\"sda1\",path=\"C:\\\\new\\\\table\"} 1024\n",
           "gauge");

    b.reset();
    const double bounds[] = {0.1, 1};
    // Counts are cumulative: 1 up to 0.1, 3 up to 1. The total 4 is printed as both the +Inf
    // bucket and _count.
    const std::uint64_t counts[] = {1, 3};
    b.type("lat_seconds", mexpo::metric_type::histogram)
        .histogram("lat_seconds", {}, mexpo_histogram_t{bounds, counts, 2, 4, 2.5});
    expect(b.text(),
           "# TYPE lat_seconds histogram\nlat_seconds_bucket{le=\"0.1\"} 1\n"
           "lat_seconds_bucket{le=\"1\"} 3\nlat_seconds_bucket{le=\"+Inf\"} 4\n"
           "lat_seconds_sum 2.5\nlat_seconds_count 4\n",
           "histogram");

    mexpo::buffer moved(std::move(b));
    try {
        moved.sample("m", {{"a", "1"}, {"a", "2"}}, 1);
        ++failures;
    } catch (const mexpo::error &e) {
        expect(e.what(), "duplicate label name", "error");
    }
    expect(mexpo_version(), MEXPO_VERSION_STRING, "version");
    if (failures == 0) std::printf("c++ api: ok\n");
    return failures == 0 ? 0 : 1;
}
