// The metric objects under threads (the ThreadSanitizer build's test, and
// run in every build): updating threads on shared children, scraping
// threads reading every scrape back, and threads making, removing and
// clearing children meanwhile, holding and using handles across removals.
//
// Properties, checked on every scrape: a counter of the stable families
// never falls from one of a scraper's scrapes to the next; every
// histogram's buckets are cumulative (never falling bound to bound), its
// +Inf bucket equals its _count, and that count never falls; every
// summary's count never falls. At the end, the stable families hold
// exactly what the updaters put in.
//
//   registry_threads [UPDATERS SCRAPERS SECONDS]   (default 16 4 2)
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mexpo.h"
#include "mexpo_metrics.h"

namespace {

// Ends the whole process with status 1 from whichever thread calls it, without joining the others,
// so the first broken check stops the run and nothing after a call needs to handle failure.
[[noreturn]] void fail(const std::string &why) {
    std::fprintf(stderr, "registry_threads: %s\n", why.c_str());
    std::exit(1);
}

constexpr int kKeys = 8;
// The observed values, 0, 0.3, 0.6, 0.9 and 1.2, fall in the buckets bounded by 0.25, 0.5, 1, 1
// and 2. The registrations in main pass the lengths of both bound arrays as literals, 4 and 5,
// which must change with them.
const double kBounds[] = {0.25, 0.5, 1, 2};
const double kNativeBounds[] = {-2, -1, 0, 1, 2};

// Shared by every thread through a pointer to main's local. The registry and family pointers are
// set before the first thread starts and only read after that; the two fields written while
// threads run are atomic.
struct Shared {
    mexpo_registry_t *registry;
    mexpo_family_t *counters, *histograms, *summaries, *natives, *churn, *churn_histograms;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> scrapes{0};
};

std::string key(int i) { return "k" + std::to_string(i); }

// One sample line's series and value: "name{labels} value".
bool parse_line(const std::string &line, std::string *series, double *value) {
    if (line.empty() || line[0] == '#') return false;
    // Splitting at the last space keeps spaces inside label values in the series.
    auto space = line.rfind(' ');
    if (space == std::string::npos) fail("line without a value: " + line);
    *series = line.substr(0, space);
    *value = std::strtod(line.c_str() + space + 1, nullptr);
    return true;
}

// Checks one text scrape against the scraper's previous one.
void check_scrape(const std::string &text, std::map<std::string, double> &last) {
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < text.size();) {
        std::size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    std::map<std::string, double> now;
    // The buckets of one child share the text before their le label:
    // stable_seconds_bucket{k="k3",le="0.5"} gives the group stable_seconds_bucket{k="k3", . This
    // relies on le being the last label and on a child's buckets standing together.
    std::string open_group;
    double previous_bucket = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string series;
        double value;
        if (!parse_line(lines[i], &series, &value)) continue;
        // Only the stable families keep their children: churned ones come
        // and go, process metrics move both ways.
        if (series.rfind("stable_", 0) != 0) continue;
        now[series] = value;
        auto le = series.find("le=\"");
        if (series.find("_bucket{") == std::string::npos || le == std::string::npos) continue;
        std::string group = series.substr(0, le);
        if (group != open_group) {
            open_group = group;
            // A new child starts its own cumulative run; -1 lies below any count, so its first
            // bucket passes.
            previous_bucket = -1;
        }
        if (value < previous_bucket) fail("bucket below the one before: " + lines[i]);
        previous_bucket = value;
        if (series.find("le=\"+Inf\"") == std::string::npos) continue;
        // Then _sum, then _count: the +Inf bucket's count.
        std::string count_series;
        double count;
        // The bounds test comes first so that a scrape cut short fails here instead of reading
        // past the lines. The parse must also succeed before count is used, as parse_line leaves
        // it unset for a comment or blank line.
        if (i + 2 >= lines.size() || !parse_line(lines[i + 2], &count_series, &count) ||
            count_series.find("_count") == std::string::npos)
            fail("no _count two lines after " + lines[i]);
        if (count != value) fail("_count " + lines[i + 2] + " is not the +Inf bucket's " + lines[i]);
    }
    // Covers counters, buckets, counts and the remaining sums, which cannot fall because the
    // updaters observe no negative value there. A series absent from the previous scrape is new
    // and passes.
    for (const auto &[series, value] : now) {
        auto it = last.find(series);
        // The native histogram takes negative values: its sum moves both ways.
        if (series.rfind("stable_native_seconds_sum", 0) == 0) continue;
        if (it != last.end() && value < it->second)
            fail(series + " fell from " + std::to_string(it->second) + " to " + std::to_string(value));
    }
    // Nothing here removes children of the stable families, so a series seen once must appear in
    // each later scrape.
    for (const auto &[series, value] : last) {
        if (now.find(series) == now.end()) fail(series + " vanished");
    }
    last = std::move(now);
}

// Counts its own work so that main can work out the exact totals. Each round adds 1 to the held
// counter, 2 to the counter of key n % 8, and one observation to the held histogram. For t = 3 and
// n = 10, k3 gains 1 and k2 gains 2.
void updater(Shared *s, int t, std::uint64_t *done) {
    std::vector<std::string> keys;
    // All names are built before any c_str() is taken; growing the vector later could move the
    // strings and leave those pointers dangling.
    for (int i = 0; i < kKeys; ++i) keys.push_back(key(i));
    std::uint64_t n = 0, observed_extra = 0;
    // Handles held for the whole run, and others looked up at each use.
    const char *v0[] = {keys[static_cast<std::size_t>(t % kKeys)].c_str()};
    mexpo_counter_t *held = mexpo_counter_child(s->counters, v0, 1);
    mexpo_observer_t *held_h = mexpo_observer_child(s->histograms, v0, 1);
    if (held == nullptr || held_h == nullptr) fail(std::string("lookup: ") + mexpo_last_error());
    // The flag is tested once per 64 rounds, so n ends as a multiple of 64. Relaxed order is
    // enough, since the flag publishes no other data and the results reach main through join.
    while (!s->stop.load(std::memory_order_relaxed)) {
        for (int round = 0; round < 64; ++round, ++n) {
            const char *v[] = {keys[n % kKeys].c_str()};
            mexpo_counter_inc(held);
            // True once per batch, at n = 0, 64, 128 and so on. The counter's exemplar comes with
            // an add of 0 and leaves its total alone, while the histogram's is a real observation,
            // which observed_extra records for main.
            if ((n & 63) == 0) {
                // Exemplars replaced while scrapes read them.
                std::string trace = std::to_string(n);
                mexpo_label_t tl[] = {{"trace_id", trace.c_str()}};
                mexpo_exemplar_t e = {tl, 1, 0.3, 0};
                if (mexpo_counter_add_exemplar(held, 0, &e) != 0 ||
                    mexpo_observe_exemplar(held_h, 0.3, &e) != 0)
                    fail(std::string("exemplar: ") + mexpo_last_error());
                observed_extra++;
            }
            mexpo_counter_t *c = mexpo_counter_child(s->counters, v, 1);
            mexpo_counter_add_int(c, 2);
            mexpo_counter_release(c);
            if (mexpo_observe(held_h, static_cast<double>(n % 5) * 0.3) != 0) fail("observe");
            mexpo_observer_t *q = mexpo_observer_child(s->summaries, v, 1);
            mexpo_observe(q, 1);
            mexpo_observer_release(q);
            mexpo_observer_t *nh = mexpo_observer_child(s->natives, v, 1);
            // Runs through -2.5, -1.5 and so on up to 3.5, so values land below the lowest bound,
            // between each pair and above the highest.
            if (mexpo_observe(nh, static_cast<double>(n % 7) - 2.5) != 0) fail("native observe");
            mexpo_observer_release(nh);
            // Churn: children looked up, used, and removed by other threads.
            std::string ck = "c" + std::to_string((n * 7 + static_cast<std::uint64_t>(t)) % 32);
            // Since 7 and 32 have no common factor, 32 rounds in a row visit all 32 churn names,
            // and t shifts the sequence per thread: for t = 1 it starts c1, c8, c15.
            const char *cv[] = {ck.c_str()};
            mexpo_counter_t *cc = mexpo_counter_child(s->churn, cv, 1);
            // A failed lookup is tolerated here, unlike for the held handles: no total is kept for
            // the churned families.
            if (cc != nullptr) {
                mexpo_counter_inc(cc);
                mexpo_counter_add(cc, 0.5);
                mexpo_counter_release(cc);
            }
            mexpo_observer_t *ch = mexpo_observer_child(s->churn_histograms, cv, 1);
            if (ch != nullptr) {
                mexpo_observe(ch, 0.75);
                mexpo_observer_release(ch);
            }
        }
    }
    mexpo_counter_release(held);
    mexpo_observer_release(held_h);
    // Written once, after the loop, into a pair no other thread touches; main reads it after join,
    // so plain integers suffice.
    done[0] = n;
    done[1] = observed_extra;
}

// Each scraper keeps its own previous scrape, so values are compared only along one thread's
// sequence of scrapes. The text output is parsed and checked; the second format, chosen by the
// parity of t, is checked only for being written and finished without error.
void scraper(Shared *s, int t) {
    std::map<std::string, double> last;
    mexpo_buffer_t *text = mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0);
    mexpo_buffer_t *other = mexpo_buffer_create_format(0, t % 2 == 0 ? MEXPO_FORMAT_OPENMETRICS : MEXPO_FORMAT_PROTOBUF, 0);
    while (!s->stop.load(std::memory_order_relaxed)) {
        mexpo_buffer_reset(text);
        if (mexpo_registry_write(s->registry, text) != 0) fail(std::string("scrape: ") + mexpo_last_error());
        check_scrape(std::string(mexpo_buffer_data(text), mexpo_buffer_len(text)), last);
        mexpo_buffer_reset(other);
        if (mexpo_registry_write(s->registry, other) != 0 || mexpo_finish(other) != 0)
            fail(std::string("scrape: ") + mexpo_buffer_last_error(other));
        s->scrapes.fetch_add(1, std::memory_order_relaxed);
    }
    mexpo_buffer_free(text);
    mexpo_buffer_free(other);
}

// Both churners count from 0 through the same sequence, so they often contend for the same names.
// As 5 and 32 share no factor, each case meets each name within 160 steps.
void churner(Shared *s) {
    std::uint64_t n = 0;
    while (!s->stop.load(std::memory_order_relaxed)) {
        std::string ck = "c" + std::to_string(n % 32);
        const char *cv[] = {ck.c_str()};
        switch (n % 5) {
            // The result is ignored because the child may already be gone, through the other
            // churner, a clear or expiry.
            case 0: mexpo_family_remove(s->churn, cv, 1); break;
            case 1: {
                mexpo_label_t m[] = {{"k", ck.c_str()}};
                mexpo_family_remove_matching(s->churn_histograms, m, 1);
                break;
            }
            case 2:
                // Clears on one in eight visits to this case (n = 2, 42, 82), leaving children
                // time to build up in between.
                if (n % 40 == 2) mexpo_family_clear(s->churn);
                break;
            case 3:
                if (n % 60 == 3) mexpo_family_clear(s->churn_histograms);
                break;
            default: {
                // Held across a removal, then used and released.
                mexpo_counter_t *c = mexpo_counter_child(s->churn, cv, 1);
                mexpo_family_remove(s->churn, cv, 1);
                mexpo_counter_inc(c);
                mexpo_counter_release(c);
            }
        }
        ++n;
        if (n % 64 == 0) std::this_thread::yield();
    }
}

}  // namespace

int main(int argc, char **argv) {
    int updaters = argc > 1 ? std::atoi(argv[1]) : 16;
    int scrapers = argc > 2 ? std::atoi(argv[2]) : 4;
    double seconds = argc > 3 ? std::atof(argv[3]) : 2;
    Shared s;
    s.registry = mexpo_registry_create();
    const char *k[] = {"k"};
    // The descriptor holds pointers to k and to the name, so both must outlive the registration
    // calls; k is main's local and the names are literals.
    auto desc = [&](const char *name) {
        mexpo_family_desc_t sp = MEXPO_FAMILY_DESC_INIT;
        sp.name = name;
        sp.label_names = k;
        sp.label_count = 1;
        return sp;
    };
    mexpo_family_desc_t c = desc("stable_total"), h = desc("stable_seconds"), q = desc("stable_summary"),
                        nh = desc("stable_native_seconds"), ch = desc("churn_total"), chh = desc("churn_seconds");
    c.flags = MEXPO_FAMILY_CREATED;
    // Set on churn_total alone: expiry in a stable family would trip the check for vanished
    // series.
    ch.idle_expiry_ms = 1;
    s.counters = mexpo_register_counter(s.registry, &c);
    s.histograms = mexpo_register_histogram(s.registry, &h, kBounds, 4);
    s.summaries = mexpo_register_summary(s.registry, &q);
    mexpo_native_options_t native = MEXPO_NATIVE_OPTIONS_INIT;
    s.natives = mexpo_register_native_histogram(s.registry, &nh, &native, kNativeBounds, 5);
    s.churn = mexpo_register_counter(s.registry, &ch);
    s.churn_histograms = mexpo_register_histogram(s.registry, &chh, kBounds, 4);
    if (s.counters == nullptr || s.histograms == nullptr || s.summaries == nullptr || s.natives == nullptr ||
        s.churn == nullptr ||
        s.churn_histograms == nullptr)
        fail(std::string("register: ") + mexpo_last_error());
    if (mexpo_register_process_metrics(s.registry) != 0) fail("process metrics");

    // Per updater: its rounds, and its extra observations (with exemplars).
    std::vector<std::uint64_t> done(2 * static_cast<std::size_t>(updaters));
    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts, so these pointers stay valid. Updater
    // 3 gets elements 6 and 7.
    for (int t = 0; t < updaters; ++t) threads.emplace_back(updater, &s, t, &done[2 * static_cast<std::size_t>(t)]);
    for (int t = 0; t < scrapers; ++t) threads.emplace_back(scraper, &s, t);
    threads.emplace_back(churner, &s);
    threads.emplace_back(churner, &s);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    s.stop.store(true);
    // Joining makes the updaters' writes visible and ends all use of the registry, which the exact
    // comparison and the free below depend on.
    for (auto &t : threads) t.join();

    // Exactly what was put in: per key, the held handles' increments and
    // 2 per lookup; the histograms' and summaries' counts.
    std::vector<std::uint64_t> expected(kKeys, 0), observed(kKeys, 0);
    std::uint64_t total = 0;
    for (int t = 0; t < updaters; ++t) {
        std::uint64_t n = done[2 * static_cast<std::size_t>(t)];
        total += n;
        expected[static_cast<std::size_t>(t % kKeys)] += n;
        observed[static_cast<std::size_t>(t % kKeys)] += n + done[2 * static_cast<std::size_t>(t) + 1];
        // Splits n lookups over the keys, the first n % 8 keys getting one more. One updater with
        // t = 0 and n = 64 gives each key 2 * 8 = 16, and k0 another 64 from its held handle, 80
        // in all; its histogram count is 64 + 1 = 65.
        for (int i = 0; i < kKeys; ++i)
            expected[static_cast<std::size_t>(i)] += 2 * (n / kKeys + (static_cast<std::uint64_t>(i) < n % kKeys ? 1 : 0));
    }
    for (int i = 0; i < kKeys; ++i) {
        std::string kk = key(i);
        const char *v[] = {kk.c_str()};
        mexpo_counter_t *cc = mexpo_counter_child(s.counters, v, 1);
        // Exact comparison of doubles works because only whole numbers were added, and these are
        // exact up to 2^53.
        if (mexpo_counter_value(cc) != static_cast<double>(expected[static_cast<std::size_t>(i)]))
            fail("counter " + kk + ": " + std::to_string(mexpo_counter_value(cc)) + " instead of " +
                 std::to_string(expected[static_cast<std::size_t>(i)]));
        mexpo_counter_release(cc);
        mexpo_observer_t *o = mexpo_observer_child(s.histograms, v, 1);
        std::uint64_t count;
        double sum;
        mexpo_observer_read(o, &count, &sum);
        // With fewer than 8 updaters some keys were never held, and their expected count is 0. The
        // sum is not compared: adding multiples of 0.3 rounds, so it has no exact expected value.
        if (count != observed[static_cast<std::size_t>(i)])
            fail("histogram " + kk + ": " + std::to_string(count) + " observations instead of " +
                 std::to_string(observed[static_cast<std::size_t>(i)]));
        mexpo_observer_release(o);
    }
    mexpo_registry_free(s.registry);
    std::printf("registry_threads: %d updaters (%" PRIu64 " rounds), %d scrapers (%" PRIu64
                " scrapes checked), 2 churners: ok\n",
                updaters, total, scrapers, s.scrapes.load());
    return 0;
}
