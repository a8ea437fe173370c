// The C++ header of the metric objects against the shared library: labels
// from every string type, handles released by their destructors (also
// across removals), failures as mexpo::error with the C message,
// collectors as functions.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "messages.h"
#include "mexpo_metrics.hpp"

namespace {

// A counter handle gives back its reference in its destructor, so it can be moved but not copied:
// two owners of one reference would release it twice. The same holds for observers, and for
// registries, which free what they own.
static_assert(std::is_nothrow_move_constructible_v<mexpo::counter>);
static_assert(!std::is_copy_constructible_v<mexpo::counter>);
static_assert(!std::is_copy_constructible_v<mexpo::observer>);
static_assert(!std::is_copy_constructible_v<mexpo::registry>);

TEST(MetricsCpp, LabelsFromEveryStringTypeFindOneChild) {
    mexpo::registry r;
    auto requests = r.counter({"http_requests_total", "Requests.", {"method", "code"}});
    const std::string method = "get";
    const std::string_view code = "200";
    mexpo::counter a = requests.labels({method, code});
    a.inc();
    requests.labels({"get", "200"}).add(std::uint64_t{2});
    requests.labels({std::string_view("get"), std::string("200")}).add(0.5);
    // The three additions 1, 2 and 0.5 arrive through differently typed label values, and the sum
    // 3.5 in a family of size 1 shows that they met in one child.
    EXPECT_EQ(a.value(), 3.5);
    EXPECT_EQ(requests.size(), 1u);
    // A value longer than the inline room.
    std::string long_path(1000, 'p');
    requests.labels({long_path, "404"}).inc();
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests.remove({long_path, "404"}));
    EXPECT_FALSE(requests.remove({long_path, "404"}));
    // Labels are written sorted by name, so code comes before method although the family declares
    // method first.
    EXPECT_EQ(r.scrape(), "# HELP http_requests_total Requests.\n# TYPE http_requests_total counter\n"
                          "http_requests_total{code=\"200\",method=\"get\"} 3.5\n");
    a.inc();  // held across nothing: still the child
    EXPECT_EQ(requests.clear(), 1u);
    a.inc();  // held across its removal: safe, written nowhere
    // A family left without children writes nothing, not even its HELP and TYPE lines.
    EXPECT_EQ(r.scrape(), "");
}

TEST(MetricsCpp, FailuresThrowTheCMessages) {
    mexpo::registry r;
    auto c = r.counter({"c_total", "", {"a"}});
    auto expect_error = [](const std::function<void()> &f, const char *message) {
        try {
            f();
            // ADD_FAILURE records and goes on without throwing, so the catch below does not
            // swallow it.
            ADD_FAILURE() << "no error, expected " << message;
        } catch (const mexpo::error &e) {
            EXPECT_STREQ(e.what(), message);
        }
    };
    expect_error([&] { c.labels({"x", "y"}); }, messages::kLabelValueCount);
    // The explicit length 3 keeps the NUL inside the view; built from the bare literal, it would
    // end after the a and be a valid value.
    expect_error([&] { c.labels({std::string_view("a\0b", 3)}); }, "label value holds a NUL byte");
    expect_error([&] { c.labels({"x"}).add(-1.0); }, messages::kCounterIncrement);
    expect_error([&] { r.gauge({"c_total"}); }, messages::kFamilyConflict);
    expect_error([&] { r.histogram({"h"}, {2, 1}); }, messages::kInvalidBounds);
    expect_error([&] { mexpo::linear_buckets(0, 0, 3); }, messages::kInvalidBounds);
    auto h = r.histogram({"h_seconds", "", {"path"}}, mexpo::default_buckets());
    expect_error([&] { h.labels({"/"}).observe(-1); }, messages::kObservation);
    mexpo::observer o = h.labels({"/"});
    // The exemplar holds labels, a value and a timestamp, 0 meaning none. Its value 0.2 fits the
    // bucket of the observation 0.2, while the 5 used below lies above that bucket's bound and is
    // refused.
    o.observe(0.2, {{{"trace_id", "1"}}, 0.2, 0});
    EXPECT_EQ(o.count(), 1u);
    EXPECT_EQ(o.sum(), 0.2);
    expect_error([&] { o.observe(0.2, {{{"trace_id", "1"}}, 5, 0}); }, messages::kInvalidExemplar);
}

TEST(MetricsCpp, CollectorsAsFunctions) {
    mexpo::registry r;
    int calls = 0;
    r.collected({"queue_length", "Jobs waiting."}, mexpo::metric_type::gauge, [&calls](mexpo_buffer_t *b) {
        ++calls;
        return mexpo_emit_sample_labels(b, "queue_length", nullptr, 0, 3, 0);
    });
    r.add_collector([](mexpo_buffer_t *b) { return mexpo_emit_gauge(b, "up", nullptr, nullptr, 1); });
    // An exception must not unwind through the C library, so the wrapper has to turn it into a
    // failing return, which the scrape reports as a failed collector.
    r.add_collector([](mexpo_buffer_t *) -> int { throw std::runtime_error("no exception crosses"); });
    mexpo::buffer b(mexpo::format::openmetrics);
    try {
        r.write(b);
        ADD_FAILURE() << "the throwing collector must fail the scrape";
    } catch (const mexpo::error &e) {
        EXPECT_STREQ(e.what(), messages::kCollectorFailed);
    }
    // The collected family is written before the registry's own collectors run, so its function
    // had its one call by the time the throwing one failed the scrape.
    EXPECT_EQ(calls, 1);
    mexpo::registry ok;
    ok.collected({"queue_length", "Jobs waiting."}, mexpo::metric_type::gauge,
                 [](mexpo_buffer_t *buf) { return mexpo_emit_sample_labels(buf, "queue_length", nullptr, 0, 3, 0); });
    ok.gauge({"temperature_celsius"}).labels().set(20);
    EXPECT_EQ(ok.scrape(mexpo::format::openmetrics),
              "# HELP queue_length Jobs waiting.\n# TYPE queue_length gauge\nqueue_length 3\n"
              "# TYPE temperature_celsius gauge\ntemperature_celsius 20\n# EOF\n");
}

}  // namespace
