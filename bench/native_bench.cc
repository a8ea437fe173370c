// Native histogram observations: mexpo's state (one child, from 1 and 16
// threads; 16 threads while another scrapes it in a loop), its scrape, and
// the ways of sharing one histogram between threads it was chosen over,
// each with the same bucket index and the same values:
//   Mutex     one lock around count, sum and a dense bucket array
//   Atomics   one shared count, bucket array and sum, each updated with an
//             atomic read-modify-write (no consistent view for a scrape)
//   HotCold   the Go client's scheme: one control word counting started
//             observations, which a scrape flips to swap hot and cold
//             counts, and atomic counts (count last)
// The Go client's own native Observe runs beside these in
// scripts/run-bench.sh (bench/peers/go_native).
//
// With threads, "agg" is the aggregate time per observation: wall time
// over all threads' observations (real time is used for that).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "metrics/native_state.h"
#include "native/buckets.h"

namespace {

using mexpo::metrics::NativeOptions;
using mexpo::metrics::NativeSnapshot;
using mexpo::metrics::NativeState;

constexpr std::size_t kValues = 4096;  // a power of two

// Latency-like values: log-uniform over 100 us .. 10 s, as the Go peer uses.
const std::vector<double> &values() {
    static const std::vector<double> v = [] {
        std::mt19937_64 rng(42);
        std::uniform_real_distribution<double> e(std::log(1e-4), std::log(10.0));
        std::vector<double> out(kValues);
        for (double &x : out) x = std::exp(e(rng));
        return out;
    }();
    return v;
}

NativeOptions options() {
    NativeOptions o;
    o.bucket_factor = 1.1;  // schema 3, as the Go peer
    return o;
}

void report(benchmark::State &state) {
    state.counters["agg"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Each thread starts at its own place in the values.
template <class Observe>
void observe_loop(benchmark::State &state, Observe &&observe) {
    const std::vector<double> &v = values();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 257;
    for (auto _ : state) {
        observe(v[i & (kValues - 1)]);
        ++i;
    }
    report(state);
}

// ---- mexpo ----------------------------------------------------------------------

NativeState *g_state = nullptr;

NativeState *fresh_state() {
    mexpo::Status failure;
    return NativeState::create(options(), &failure);
}

void BM_NativeObserve(benchmark::State &state) {
    if (state.thread_index() == 0) g_state = fresh_state();
    observe_loop(state, [](double x) { g_state->observe(x); });
    if (state.thread_index() == 0) {
        state.counters["bytes"] = static_cast<double>(g_state->memory_bytes());
        delete g_state;
    }
}
BENCHMARK(BM_NativeObserve)->Threads(1)->Threads(16)->UseRealTime();

// Writers while a thread of its own scrapes the same state: without pause
// (the worst case: every few observations land in a block the scrape has
// just zeroed, a cache miss), and every millisecond.
std::atomic<bool> g_scraping{false};
std::thread g_scraper;
std::atomic<long> g_scrapes{0};

void BM_NativeObserveWhileScraped(benchmark::State &state) {
    if (state.thread_index() == 0) {
        g_state = fresh_state();
        g_scraping = true;
        g_scrapes = 0;
        const auto pause = std::chrono::microseconds(state.range(0));
        g_scraper = std::thread([pause] {
            NativeSnapshot scratch;
            mexpo_native_histogram_t h{};
            while (g_scraping.load(std::memory_order_relaxed)) {
                if (g_state->snapshot(&scratch, 0, &h).ok()) g_scrapes.fetch_add(1, std::memory_order_relaxed);
                if (pause.count() != 0) std::this_thread::sleep_for(pause);
            }
        });
    }
    observe_loop(state, [](double x) { g_state->observe(x); });
    if (state.thread_index() == 0) {
        g_scraping = false;
        g_scraper.join();
        state.counters["scrapes"] = static_cast<double>(g_scrapes.load());
        delete g_state;
    }
}
BENCHMARK(BM_NativeObserveWhileScraped)->ArgName("pause_us")->Arg(0)->Arg(1000)->Threads(1)->Threads(16)->UseRealTime();

// One scrape of a child observed from 16 threads (16 stripes, schema 3,
// 100 us .. 10 s: 134 populated buckets), nothing new since the last one.
void BM_NativeSnapshot(benchmark::State &state) {
    std::unique_ptr<NativeState> s(fresh_state());
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&s] {
            for (double x : values()) s->observe(x);
        });
    }
    for (std::thread &t : threads) t.join();
    NativeSnapshot scratch;
    mexpo_native_histogram_t h{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(s->snapshot(&scratch, 0, &h).ok());
    }
    state.counters["buckets"] = static_cast<double>(h.positive_n);
    state.counters["bytes"] = static_cast<double>(s->memory_bytes());
}
BENCHMARK(BM_NativeSnapshot);

// ---- The alternatives ---------------------------------------------------------------

// Bucket indexes of the values at schema 3 fall in [-110, 30): a fixed
// dense array, no growth, so only the sharing differs.
constexpr std::int32_t kLo = -128;
constexpr std::size_t kBuckets = 192;

struct alignas(64) MutexHistogram {
    std::mutex mutex;
    std::uint64_t count = 0, zero = 0;
    double sum = 0;
    std::uint64_t buckets[kBuckets] = {};
    void observe(double v) {
        const std::int32_t i = mexpo::native_bucket_index(v, 3);
        std::lock_guard<std::mutex> lock(mutex);
        ++buckets[i - kLo];
        ++count;
        sum += v;
    }
};

void add_double(std::atomic<std::uint64_t> &bits, double v) {
    std::uint64_t old = bits.load(std::memory_order_relaxed), next;
    do {
        double d;
        std::memcpy(&d, &old, sizeof d);
        d += v;
        std::memcpy(&next, &d, sizeof next);
    } while (!bits.compare_exchange_weak(old, next, std::memory_order_relaxed));
}

struct alignas(64) AtomicHistogram {
    std::atomic<std::uint64_t> count{0}, sum_bits{0};
    std::atomic<std::uint64_t> buckets[kBuckets] = {};
    void observe(double v) {
        const std::int32_t i = mexpo::native_bucket_index(v, 3);
        buckets[i - kLo].fetch_add(1, std::memory_order_relaxed);
        add_double(sum_bits, v);
        count.fetch_add(1, std::memory_order_release);
    }
};

struct alignas(64) HotColdHistogram {
    struct Counts {
        std::atomic<std::uint64_t> count{0}, sum_bits{0};
        std::atomic<std::uint64_t> buckets[kBuckets] = {};
    };
    std::atomic<std::uint64_t> count_and_hot{0};  // top bit: which counts are hot
    Counts counts[2];
    void observe(double v) {
        const std::int32_t i = mexpo::native_bucket_index(v, 3);
        const std::uint64_t n = count_and_hot.fetch_add(1, std::memory_order_acq_rel);
        Counts &hot = counts[n >> 63];
        hot.buckets[i - kLo].fetch_add(1, std::memory_order_relaxed);
        add_double(hot.sum_bits, v);
        hot.count.fetch_add(1, std::memory_order_release);
    }
};

template <class H>
void BM_Alternative(benchmark::State &state) {
    static H *h = nullptr;
    if (state.thread_index() == 0) h = new H;
    observe_loop(state, [](double x) { h->observe(x); });
    if (state.thread_index() == 0) delete h;
}
BENCHMARK_TEMPLATE(BM_Alternative, MutexHistogram)->Name("BM_NativeAlternative/Mutex")->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Alternative, AtomicHistogram)->Name("BM_NativeAlternative/Atomics")->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Alternative, HotColdHistogram)->Name("BM_NativeAlternative/HotCold")->Threads(1)->Threads(16)->UseRealTime();

// The bucket index alone, for what the rest costs.
void BM_NativeBucketIndex(benchmark::State &state) {
    observe_loop(state, [](double x) { benchmark::DoNotOptimize(mexpo::native_bucket_index(x, 3)); });
}
BENCHMARK(BM_NativeBucketIndex);

}  // namespace

BENCHMARK_MAIN();
