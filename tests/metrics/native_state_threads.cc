// Writers and snapshotters on one native histogram state at once:
//   native_state_threads WRITERS SNAPSHOTTERS OBSERVATIONS_PER_WRITER
// Every snapshot must have count == zero count + bucket counts, rising
// indexes that the protobuf writer takes, count never below the same
// snapshotter's previous one, and the bucket limit kept (unless the schema
// is down to -4). At the end the state must hold every observation, in the
// buckets the library's index gives at the schema and zero threshold it
// reports. Once without a limit, once with a limit that widens the zero
// bucket and merges pairs while the writers run.
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "metrics/native_state.h"
#include "mexpo.h"
#include "native/buckets.h"

namespace {

using mexpo::metrics::NativeOptions;
using mexpo::metrics::NativeSnapshot;
using mexpo::metrics::NativeState;

// Shared by every thread and by both runs, and not set back to zero between them, so run's result
// covers all failures so far.
std::atomic<int> g_failures{0};

// Callable from several threads at once: fetch_add hands each caller a different earlier count, so
// at most ten messages are printed while the count goes on.
void fail(const char *what, unsigned long long a, unsigned long long b) {
    if (g_failures.fetch_add(1) < 10) std::fprintf(stderr, "native_state_threads: %s (%llu, %llu)\n", what, a, b);
}

// Writer w's k-th value: magnitudes over 2^-12 .. 2^12, a quarter negative.
double value_of(unsigned w, long k) {
    // The value depends on w and k alone, so the final check in run can produce every observation
    // again without storing any. With w from bit 40 up, two writers start from different inputs as
    // long as k stays below 2^40.
    std::uint64_t x = (std::uint64_t{w} << 40) + static_cast<std::uint64_t>(k);  // splitmix64
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    // The top 53 bits become a fraction in [0, 1), then an exponent in [-12, 12): a fraction of
    // 0.5 gives 0.5 * 24 - 12 = 0, so magnitude 1. The sign below uses the two lowest bits, which
    // this shift drops.
    const double e = static_cast<double>(x >> 11) * 0x1p-53 * 24 - 12;
    return std::exp2(e) * ((x & 3) == 0 ? -1 : 1);
}

bool run(const NativeOptions &options, unsigned writers, unsigned snapshotters, long per_writer) {
    mexpo::Status failure;
    NativeState *state = NativeState::create(options, &failure);
    if (state == nullptr) {
        std::fprintf(stderr, "native_state_threads: %s\n", failure.message());
        return false;
    }
    // Writers still observing; snapshotters loop until it reaches zero.
    std::atomic<unsigned> running{writers};
    std::atomic<long> snapshots{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < writers; ++w) {
        // w is captured by value because the loop changes it while the thread runs. The rest is
        // captured by reference, which holds because all threads are joined before run returns.
        threads.emplace_back([&, w] {
            for (long k = 0; k < per_writer; ++k) state->observe(value_of(w, k));
            running.fetch_sub(1);
        });
    }
    for (unsigned r = 0; r < snapshotters; ++r) {
        threads.emplace_back([&] {
            NativeSnapshot scratch;
            mexpo_buffer_t *b = mexpo_buffer_create_format(0, MEXPO_FORMAT_PROTOBUF, 0);
            std::uint64_t last = 0;
            // The condition comes last, so each snapshotter checks at least one snapshot even if
            // the writers finish before it starts.
            do {
                mexpo_native_histogram_t h{};
                if (!state->snapshot(&scratch, 0, &h).ok()) {
                    fail("snapshot failed", 0, 0);
                    break;
                }
                // The sum can equal count only because value_of yields no NaN: a NaN observation
                // is in count but in no bucket.
                std::uint64_t buckets = h.zero_count;
                for (std::size_t i = 0; i < h.positive_n; ++i) buckets += h.positive_count[i];
                for (std::size_t i = 0; i < h.negative_n; ++i) buckets += h.negative_count[i];
                if (buckets != h.count) fail("count != zero count + buckets", h.count, buckets);
                // Compared only with this thread's own last snapshot, as threads have no order
                // among themselves. A reset would lower count, so the options passed in must not
                // lead to one.
                if (h.count < last) fail("count fell", last, h.count);
                last = h.count;
                if (options.max_buckets != 0 && h.positive_n + h.negative_n > options.max_buckets &&
                    h.schema != mexpo::kMinNativeSchema) {
                    fail("over the bucket limit", h.positive_n + h.negative_n, 0);
                }
                mexpo_buffer_reset(b);
                if (mexpo_emit_native_histogram(b, "h", nullptr, 0, &h) != 0)
                    fail("refused by the protobuf writer", 0, 0);
                snapshots.fetch_add(1);
            } while (running.load() != 0);
            mexpo_buffer_free(b);
        });
    }
    // After the joins no observation is in flight, so the last snapshot can be held to exact
    // equality.
    for (std::thread &t : threads) t.join();

    NativeSnapshot scratch;
    mexpo_native_histogram_t h{};
    if (!state->snapshot(&scratch, 0, &h).ok()) fail("final snapshot failed", 0, 0);
    std::map<std::int32_t, std::uint64_t> positive, negative;
    std::uint64_t zero = 0;
    // Replays all observations at the schema and threshold the state ended with, not those it
    // began with. If the zero bucket grew to 2^-8, a value of 2^-9 belongs in it now, even if it
    // first had a bucket of its own.
    for (unsigned w = 0; w < writers; ++w) {
        for (long k = 0; k < per_writer; ++k) {
            const double v = value_of(w, k);
            if (std::fabs(v) <= h.zero_threshold) {
                ++zero;
            } else {
                ++(v > 0 ? positive : negative)[mexpo::native_bucket_index(std::fabs(v), h.schema)];
            }
        }
    }
    const std::uint64_t total = static_cast<std::uint64_t>(writers) * static_cast<std::uint64_t>(per_writer);
    if (h.count != total) fail("final count", h.count, total);
    if (h.zero_count != zero) fail("final zero count", h.zero_count, zero);
    std::map<std::int32_t, std::uint64_t> got_positive, got_negative;
    for (std::size_t i = 0; i < h.positive_n; ++i) got_positive[h.positive_index[i]] = h.positive_count[i];
    for (std::size_t i = 0; i < h.negative_n; ++i) got_negative[h.negative_index[i]] = h.negative_count[i];
    // The maps are compared by index and count, but the message shows only their sizes, which can
    // be equal when the contents differ.
    if (got_positive != positive) fail("final positive buckets", got_positive.size(), positive.size());
    if (got_negative != negative) fail("final negative buckets", got_negative.size(), negative.size());
    std::printf("native_state_threads: %u writers, %u snapshotters, %ld snapshots, schema %d, zero threshold %g, "
                "%zu buckets, %zu bytes\n",
                writers, snapshotters, snapshots.load(), h.schema, h.zero_threshold, h.positive_n + h.negative_n,
                state->memory_bytes());
    delete state;
    return g_failures.load() == 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: native_state_threads WRITERS SNAPSHOTTERS OBSERVATIONS_PER_WRITER\n");
        return 2;
    }
    const auto writers = static_cast<unsigned>(std::atoi(argv[1]));
    const auto snapshotters = static_cast<unsigned>(std::atoi(argv[2]));
    const long per_writer = std::atol(argv[3]);
    NativeOptions plain;
    plain.bucket_factor = 1.1;
    NativeOptions limited = plain;
    // A factor of 1.1 gives schema 3, eight buckets per power of two. Even with the zero bucket at
    // 2^-8, the range up to 2^12 spans 20 powers, or 160 buckets a side, so with enough
    // observations pairs must merge too.
    limited.max_buckets = 40;
    limited.max_zero_threshold = 0x1p-8;
    // The limited run is skipped when the plain one fails.
    const bool ok = run(plain, writers, snapshotters, per_writer) && run(limited, writers, snapshotters, per_writer);
    std::printf("native_state_threads: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
