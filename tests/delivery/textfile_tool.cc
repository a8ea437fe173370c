// Writes textfiles for textfile_node_exporter.sh, against the shared library
// as a program uses it.
//   textfile_tool write PATH             one file of every kind of family
//   textfile_tool rewrite PATH COUNT     COUNT rewrites of PATH, alternating
//                                        a short and a long text, while a
//                                        thread reads the file in a loop and
//                                        checks that each read is one whole
//                                        text; prints "reads N"
// Both print the written text's sample lines to stdout (write) or nothing
// but the count (rewrite); exit status 0 when all went well.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "mexpo.h"

namespace {

int failed(const char *what) {
    std::fprintf(stderr, "textfile_tool: %s: %s (errno %d)\n", what, mexpo_last_error(), errno);
    return 1;
}

// Every kind of family, with label values that need escaping.
int fill_all(mexpo_buffer_t *b) {
    const mexpo_label_t disk[] = {{"device", "sda"}, {"path", "C:\\backups \"daily\" } #1"}};
    const mexpo_label_t job[] = {{"job_kind", "nightly\nbackup"}};
    const double bounds[] = {0.5, 1, 30};
    const uint64_t counts[] = {1, 4, 6};
    const mexpo_histogram_t hist = {bounds, counts, 3, 7, 71.25};
    const double ranks[] = {0.5, 0.99};
    const double values[] = {0.25, 3.5};
    const mexpo_summary_t sum = {ranks, values, 2, 12, 9.75};
    if (mexpo_emit_gauge_labels(b, "backup_free_bytes", "Free bytes after the backup.", disk, 2,
                                1.5e12) != 0 ||
        mexpo_emit_counter_labels(b, "backup_runs_total", "Backups run.", job, 1, 1027) != 0 ||
        mexpo_emit_gauge(b, "backup_last_success_unixtime", "When the last backup ended.", nullptr,
                         1700000000) != 0 ||
        mexpo_emit_help(b, "backup_file_seconds", "Time to copy each file.") != 0 ||
        mexpo_emit_type(b, "backup_file_seconds", MEXPO_METRIC_HISTOGRAM) != 0 ||
        mexpo_emit_histogram_labels(b, "backup_file_seconds", disk, 2, &hist) != 0 ||
        mexpo_emit_help(b, "backup_chunk_seconds", "Time to send each chunk.") != 0 ||
        mexpo_emit_type(b, "backup_chunk_seconds", MEXPO_METRIC_SUMMARY) != 0 ||
        mexpo_emit_summary(b, "backup_chunk_seconds", "{\"remote\":\"s3\"}", &sum) != 0)
        return -1;
    return 0;
}

// Generation g: a short text (10 series) when g is even, a long one (400)
// when odd; every value is g, and the last line closes the text.
std::string generation_text(mexpo_buffer_t *b, long g) {
    mexpo_buffer_reset(b);
    const int series = g % 2 == 0 ? 10 : 400;
    mexpo_emit_gauge(b, "textfile_generation", "Which rewrite this is.", nullptr, static_cast<double>(g));
    mexpo_emit_help(b, "textfile_series", "One of many series.");
    mexpo_emit_type(b, "textfile_series", MEXPO_METRIC_GAUGE);
    for (int i = 0; i < series; ++i) {
        const std::string index = std::to_string(i);
        const mexpo_label_t label[] = {{"i", index.c_str()}};
        mexpo_emit_sample_labels(b, "textfile_series", label, 1, static_cast<double>(g), 0);
    }
    mexpo_emit_gauge(b, "textfile_complete", "The last line of the text.", nullptr, 1);
    return std::string(mexpo_buffer_data(b), mexpo_buffer_len(b));
}

int rewrite(const char *path, long count) {
    mexpo_buffer_t *b = mexpo_buffer_create(0);
    mexpo_buffer_t *expect = mexpo_buffer_create(0);
    if (b == nullptr || expect == nullptr) return failed("buffer");
    generation_text(b, 0);
    if (mexpo_write_textfile(b, path) != 0) return failed("first write");
    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, bad{0};
    std::thread reader([&] {
        // Reads and checks until the writer is done, then once more.
        for (bool last = false; !last;) {
            last = done.load();
            std::ifstream in(path, std::ios::binary);
            std::ostringstream all;
            all << in.rdbuf();
            const std::string got = all.str();
            long g = -1;
            std::sscanf(got.c_str(), "# HELP textfile_generation Which rewrite this is.\n"
                                     "# TYPE textfile_generation gauge\ntextfile_generation %ld", &g);
            if (g < 0 || got != generation_text(expect, g)) {
                if (bad.fetch_add(1) < 3)
                    std::fprintf(stderr, "textfile_tool: read %zu bytes that are no whole text\n", got.size());
            }
            reads.fetch_add(1);
        }
    });
    int rc = 0;
    for (long g = 1; g <= count && rc == 0; ++g) {
        generation_text(b, g);
        if (mexpo_write_textfile(b, path) != 0) rc = failed("rewrite");
    }
    done = true;
    reader.join();
    std::printf("reads %ld\n", reads.load());
    mexpo_buffer_free(b);
    mexpo_buffer_free(expect);
    return rc != 0 || bad.load() != 0 || reads.load() < 2 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "write") == 0) {
        mexpo_buffer_t *b = mexpo_buffer_create(0);
        if (b == nullptr || fill_all(b) != 0) return failed("fill");
        if (mexpo_write_textfile(b, argv[2]) != 0) return failed("write");
        std::fwrite(mexpo_buffer_data(b), 1, mexpo_buffer_len(b), stdout);
        mexpo_buffer_free(b);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "rewrite") == 0) return rewrite(argv[2], std::atol(argv[3]));
    std::fprintf(stderr, "usage: textfile_tool write PATH | rewrite PATH COUNT\n");
    return 2;
}
