// The metric objects (mexpo_metrics.h) through their C interface: the checks
// and messages of every call (tables), what a registry writes in each format,
// children's lifetimes (removal, limits, idle expiry), collectors, and every
// allocation of registration, child creation and scrapes made to fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "mexpo.h"
#include "mexpo_metrics.h"
#include "support.h"

namespace {

// Lets a registry be freed on each way out of a test, a failed ASSERT or an exception included.
// unique_ptr does not call the deleter for a null pointer.
struct RegistryDeleter {
    void operator()(mexpo_registry_t *r) const { mexpo_registry_free(r); }
};
using Registry = std::unique_ptr<mexpo_registry_t, RegistryDeleter>;

// Throws instead of returning null, so tests can use the result unchecked; gtest reports the
// exception as a failure of the test.
Registry make_registry() {
    Registry r(mexpo_registry_create());
    if (r == nullptr) throw std::runtime_error(mexpo_last_error());
    return r;
}

// One scrape of the registry in a new buffer of the format, finished.
std::string scrape(mexpo_registry_t *r, mexpo_format_t format = MEXPO_FORMAT_TEXT) {
    // Errors are thrown, not returned as an empty string, because many tests expect an empty
    // string to mean that the registry had nothing to write. Finishing is part of it: without it
    // an OpenMetrics scrape would lack its EOF line.
    testsupport::Buffer b(mexpo_buffer_create_format(0, format, 0));
    if (mexpo_registry_write(r, b.get()) != 0) throw std::runtime_error(std::string("scrape: ") + mexpo_last_error());
    if (mexpo_finish(b.get()) != 0) throw std::runtime_error(mexpo_last_error());
    return testsupport::text(b.get());
}

// Owns the storage behind a C family descriptor, with defaults that register as a plain counter
// named m with no labels. Tests set just the fields they are about.
struct Desc {
    std::string name = "m";
    const char *help = nullptr;
    const char *unit = nullptr;
    std::vector<const char *> labels;
    std::vector<mexpo_label_t> const_labels;
    std::size_t max_children = 0;
    std::int64_t idle_expiry_ms = 0;
    unsigned flags = 0;
    // The result points into this object's string and vectors. The Desc must outlive the register
    // call, and changing its name or labels afterwards can leave the descriptor with stale
    // pointers or counts, so call this again after a change.
    mexpo_family_desc_t c() const {
        mexpo_family_desc_t s = MEXPO_FAMILY_DESC_INIT;
        s.name = name.c_str();
        s.help = help;
        s.unit = unit;
        // An empty vector is passed as NULL with a count of 0, the form of a family without
        // labels, because data() of an empty vector may or may not be null.
        s.label_names = labels.empty() ? nullptr : labels.data();
        s.label_count = labels.size();
        s.const_labels = const_labels.empty() ? nullptr : const_labels.data();
        s.const_label_count = const_labels.size();
        s.max_children = max_children;
        s.idle_expiry_ms = idle_expiry_ms;
        s.flags = flags;
        return s;
    }
};

// For tests where registration is only the setup: it throws on failure. Tests that expect a
// refusal use reg_counter, which hands back the null pointer.
mexpo_family_t *counter_family(mexpo_registry_t *r, const Desc &desc) {
    mexpo_family_desc_t s = desc.c();
    mexpo_family_t *f = mexpo_register_counter(r, &s);
    if (f == nullptr) throw std::runtime_error(std::string("register: ") + mexpo_last_error());
    return f;
}

// Expects the last call to have failed with `message` (text and code).
void expect_failure(const char *message, const std::string &what) {
    // The recorded text and the recorded code must both lead to the same message, so a call that
    // sets one and not the other is caught. It belongs directly after the failing call, before
    // another library call can replace the error.
    EXPECT_STREQ(mexpo_last_error(), message) << what;
    EXPECT_STREQ(mexpo_error_message(mexpo_last_error_code()), message) << what;
}

// Three rising bounds give four buckets, since +Inf is implied and not listed. With no bound below
// zero, a histogram on them refuses negative observations.
const double kBounds3[] = {0.1, 1, 10};

// ---- Registration ------------------------------------------------------------------

struct RegisterCase {
    // Names the case in failure output, as the cases run in one loop and would otherwise look
    // alike.
    const char *what;
    std::function<mexpo_family_t *(mexpo_registry_t *)> call;
    const char *message;
};

// The descriptor lives just for the call, which is enough when the call fails, and also when it
// succeeds: the family is used after both it and its Desc are gone.
mexpo_family_t *reg_counter(mexpo_registry_t *r, const Desc &s) {
    mexpo_family_desc_t c = s.c();
    return mexpo_register_counter(r, &c);
}

TEST(MetricsRegistration, RefusedWithTheirMessages) {
    // The byte 0xff occurs nowhere in valid UTF-8, so the value is refused whatever surrounds it.
    const char *bad_utf8 = "\xff";
    // Each entry breaks one rule of an otherwise valid description. Two are less plain than their
    // names. The null array cases raise the count after c() has run, since c() itself keeps
    // pointer and count in step. The bounds of one text, 0.30000000000000004 and
    // 0.300000000000001, are distinct and rising, but both become 0.3 at the 14 digits the text
    // format writes, which would give two buckets with the same le.
    std::vector<RegisterCase> cases = {
        {"null registry", [](mexpo_registry_t *) { return reg_counter(nullptr, Desc{}); }, messages::kNullRegistry},
        {"null desc", [](mexpo_registry_t *r) { return mexpo_register_counter(r, nullptr); }, messages::kNullFamilyDesc},
        {"bad name", [](mexpo_registry_t *r) { Desc s; s.name = "9x"; return reg_counter(r, s); }, messages::kInvalidName},
        {"empty name", [](mexpo_registry_t *r) { Desc s; s.name = ""; return reg_counter(r, s); }, messages::kInvalidName},
        {"counter named _total (OpenMetrics leaves it no name)",
         [](mexpo_registry_t *r) { Desc s; s.name = "_total"; return reg_counter(r, s); }, messages::kInvalidName},
        {"help not UTF-8",
         [bad_utf8](mexpo_registry_t *r) { Desc s; s.help = bad_utf8; return reg_counter(r, s); }, messages::kHelpNotUtf8},
        {"unit not a suffix",
         [](mexpo_registry_t *r) { Desc s; s.name = "x_seconds_total"; s.unit = "bytes"; return reg_counter(r, s); },
         messages::kInvalidUnit},
        {"empty unit", [](mexpo_registry_t *r) { Desc s; s.unit = ""; return reg_counter(r, s); }, messages::kInvalidUnit},
        {"null label names",
         [](mexpo_registry_t *r) { Desc s; mexpo_family_desc_t c = s.c(); c.label_count = 1; return mexpo_register_counter(r, &c); },
         messages::kNullLabelArray},
        {"null constant labels",
         [](mexpo_registry_t *r) { Desc s; mexpo_family_desc_t c = s.c(); c.const_label_count = 1; return mexpo_register_counter(r, &c); },
         messages::kNullLabelArray},
        {"bad label name", [](mexpo_registry_t *r) { Desc s; s.labels = {"a-b"}; return reg_counter(r, s); },
         messages::kInvalidPairName},
        {"__name__", [](mexpo_registry_t *r) { Desc s; s.labels = {"__name__"}; return reg_counter(r, s); },
         messages::kInvalidPairName},
        {"constant value not UTF-8",
         [bad_utf8](mexpo_registry_t *r) { Desc s; s.const_labels = {{"env", bad_utf8}}; return reg_counter(r, s); },
         messages::kLabelValueNotUtf8},
        {"label twice", [](mexpo_registry_t *r) { Desc s; s.labels = {"a", "a"}; return reg_counter(r, s); },
         messages::kDuplicatePairName},
        {"constant label as a label too",
         [](mexpo_registry_t *r) { Desc s; s.labels = {"env"}; s.const_labels = {{"env", "prod"}}; return reg_counter(r, s); },
         messages::kDuplicatePairName},
        {"histogram with le",
         [](mexpo_registry_t *r) { Desc s; s.labels = {"le"}; mexpo_family_desc_t c = s.c(); return mexpo_register_histogram(r, &c, kBounds3, 3); },
         messages::kReservedLe},
        {"histogram with a constant le",
         [](mexpo_registry_t *r) { Desc s; s.const_labels = {{"le", "1"}}; mexpo_family_desc_t c = s.c(); return mexpo_register_histogram(r, &c, kBounds3, 3); },
         messages::kReservedLe},
        {"summary with quantile",
         [](mexpo_registry_t *r) { Desc s; s.labels = {"quantile"}; mexpo_family_desc_t c = s.c(); return mexpo_register_summary(r, &c); },
         messages::kReservedQuantile},
        {"unknown flag", [](mexpo_registry_t *r) { Desc s; s.flags = 2; return reg_counter(r, s); }, messages::kFamilyOptions},
        {"negative expiry", [](mexpo_registry_t *r) { Desc s; s.idle_expiry_ms = -1; return reg_counter(r, s); },
         messages::kFamilyOptions},
        {"null bounds",
         [](mexpo_registry_t *r) { Desc s; mexpo_family_desc_t c = s.c(); return mexpo_register_histogram(r, &c, nullptr, 2); },
         messages::kNullHistogram},
        {"bounds falling",
         [](mexpo_registry_t *r) { Desc s; mexpo_family_desc_t c = s.c(); const double b[] = {2, 1}; return mexpo_register_histogram(r, &c, b, 2); },
         messages::kInvalidBounds},
        {"bounds of one text",
         [](mexpo_registry_t *r) { Desc s; mexpo_family_desc_t c = s.c(); const double b[] = {0.1 + 0.2, 0.3 + 1e-15}; return mexpo_register_histogram(r, &c, b, 2); },
         messages::kInvalidBounds},
        {"bound infinite",
         [](mexpo_registry_t *r) { Desc s; mexpo_family_desc_t c = s.c(); const double b[] = {1, INFINITY}; return mexpo_register_histogram(r, &c, b, 2); },
         messages::kInvalidBounds},
        {"native options NULL",
         [](mexpo_registry_t *r) { Desc s; mexpo_family_desc_t c = s.c(); return mexpo_register_native_histogram(r, &c, nullptr, nullptr, 0); },
         messages::kInvalidNativeOptions},
        {"native bucket factor 1",
         [](mexpo_registry_t *r) { Desc s; mexpo_family_desc_t c = s.c(); mexpo_native_options_t o = MEXPO_NATIVE_OPTIONS_INIT; o.bucket_factor = 1; return mexpo_register_native_histogram(r, &c, &o, nullptr, 0); },
         messages::kInvalidNativeOptions},
        {"collected without a function",
         [](mexpo_registry_t *r) { Desc s; mexpo_family_desc_t c = s.c(); return mexpo_register_collected(r, &c, MEXPO_METRIC_GAUGE, nullptr, nullptr, nullptr); },
         messages::kNullCollector},
        {"collected info",
         [](mexpo_registry_t *r) { Desc s; mexpo_family_desc_t c = s.c(); return mexpo_register_collected(r, &c, MEXPO_METRIC_INFO, [](mexpo_buffer_t *, void *) { return 0; }, nullptr, nullptr); },
         messages::kFamilyOptions},
    };
    for (const RegisterCase &c : cases) {
        // A new registry for each case: they nearly all use the name m, so a family wrongly left
        // behind by one case would change the error of the next.
        Registry r = make_registry();
        EXPECT_EQ(c.call(r.get()), nullptr) << c.what;
        expect_failure(c.message, c.what);
        // Nothing was registered: the registry writes nothing.
        EXPECT_EQ(scrape(r.get()), "") << c.what;
    }
}

TEST(MetricsRegistration, SameMetadataGivesTheFamilyOtherMetadataIsRefused) {
    Registry r = make_registry();
    Desc s;
    s.name = "requests_total";
    s.help = "Requests.";
    s.labels = {"code"};
    mexpo_family_t *f = counter_family(r.get(), s);
    // Registering the same description again gives the same pointer and no error, so the call can
    // be repeated without keeping the first result.
    EXPECT_EQ(reg_counter(r.get(), s), f);
    struct Change {
        const char *what;
        std::function<void(Desc &)> change;
    };
    // Each entry alters the description of the registered family in one field, leaving the name
    // alone, so the refusal can come from nothing but that field.
    const Change changes[] = {
        {"help", [](Desc &x) { x.help = "Other."; }},
        {"labels", [](Desc &x) { x.labels = {"method"}; }},
        {"label order", [](Desc &x) { x.labels = {"code", "method"}; }},
        {"constant labels", [](Desc &x) { x.const_labels = {{"env", "prod"}}; }},
        {"limit", [](Desc &x) { x.max_children = 3; }},
        {"expiry", [](Desc &x) { x.idle_expiry_ms = 1000; }},
        {"created", [](Desc &x) { x.flags = MEXPO_FAMILY_CREATED; }},
    };
    for (const Change &c : changes) {
        // Copies the original before changing it; applied to s itself, the changes would pile up
        // and hide which field was compared.
        Desc other = s;
        c.change(other);
        EXPECT_EQ(reg_counter(r.get(), other), nullptr) << c.what;
        expect_failure(messages::kFamilyConflict, c.what);
    }
    // The kind is part of what must match: the same description refused here as a gauge was
    // accepted above as a counter.
    mexpo_family_desc_t g = s.c();
    EXPECT_EQ(mexpo_register_gauge(r.get(), &g), nullptr);
    expect_failure(messages::kFamilyConflict, "another kind");
}

TEST(MetricsRegistration, NamesOfOneFamilysLinesCollide) {
    // A family claims the names of the lines it may write, not just its own. A counter x_total
    // also claims x and x_created, a histogram h claims h_bucket and h_count, and a summary s
    // claims s_sum. The check works in both orders, as the gauge h_count registered before the
    // histogram h shows.
    struct Collision {
        const char *first, *second;
        int first_kind, second_kind;  // 0 counter, 1 gauge, 2 histogram, 3 summary
    };
    const Collision collisions[] = {
        {"x_total", "x", 0, 1},       // OpenMetrics names the counter's family x
        {"x", "x_total", 0, 1},       // and its samples x_total
        {"x", "x_created", 0, 1},
        {"h", "h_bucket", 2, 1},
        {"h_count", "h", 1, 2},
        {"s", "s_sum", 3, 1},
        {"c_total", "c_created", 0, 0},
    };
    for (const Collision &c : collisions) {
        Registry r = make_registry();
        // Registers a bare family of the given kind. The Desc is local, so the pointers in desc
        // are good until the lambda returns, which covers the register call.
        auto reg = [&](const char *name, int kind) {
            Desc s;
            s.name = name;
            mexpo_family_desc_t desc = s.c();
            switch (kind) {
                case 0: return mexpo_register_counter(r.get(), &desc);
                case 1: return mexpo_register_gauge(r.get(), &desc);
                case 2: return mexpo_register_histogram(r.get(), &desc, kBounds3, 3);
                default: return mexpo_register_summary(r.get(), &desc);
            }
        };
        // Must hold before the second name means anything: if the first were refused, there would
        // be nothing to collide with.
        ASSERT_NE(reg(c.first, c.first_kind), nullptr) << c.first;
        EXPECT_EQ(reg(c.second, c.second_kind), nullptr) << c.first << " then " << c.second;
        expect_failure(messages::kNameCollision, c.second);
    }
}

TEST(MetricsRegistration, BucketHelpers) {
    double out[5];
    // Start 1, width 0.5 and count 4 give 1, 1.5, 2 and 2.5. These are exact in binary, so they
    // can be compared with ==.
    ASSERT_EQ(mexpo_linear_buckets(1, 0.5, 4, out), 0);
    EXPECT_EQ(std::vector<double>(out, out + 4), (std::vector<double>{1, 1.5, 2, 2.5}));
    ASSERT_EQ(mexpo_exponential_buckets(0.001, 10, 5, out), 0);
    // The last of five bounds is 0.001 times 10 four times over, which is 10 up to rounding; hence
    // the tolerant comparison here and not for the linear bounds.
    EXPECT_DOUBLE_EQ(out[4], 10);
    size_t n = 0;
    const double *d = mexpo_default_buckets(&n);
    ASSERT_EQ(n, 11u);
    EXPECT_EQ(d[0], .005);
    EXPECT_EQ(d[10], 10);
    struct Bad {
        const char *what;
        std::function<int()> call;
    };
    // The overflow cases have valid arguments and fail through their results: 1e308 + 1e308 and
    // 1e300 * 1e10 both exceed the largest double, about 1.8e308, and an infinite bound is not
    // allowed.
    const Bad bad[] = {
        {"linear width 0", [&] { return mexpo_linear_buckets(0, 0, 3, out); }},
        {"linear width NaN", [&] { return mexpo_linear_buckets(0, NAN, 3, out); }},
        {"linear count 0", [&] { return mexpo_linear_buckets(0, 1, 0, out); }},
        {"linear out NULL", [&] { return mexpo_linear_buckets(0, 1, 3, nullptr); }},
        {"linear overflow", [&] { return mexpo_linear_buckets(1e308, 1e308, 3, out); }},
        {"exponential start 0", [&] { return mexpo_exponential_buckets(0, 2, 3, out); }},
        {"exponential factor 1", [&] { return mexpo_exponential_buckets(1, 1, 3, out); }},
        {"exponential overflow", [&] { return mexpo_exponential_buckets(1e300, 1e10, 3, out); }},
    };
    for (const Bad &b : bad) {
        // A marker that no helper would produce here. In the overflow cases the first bound is
        // fine and the second is not, so a helper that stored bounds while still checking them
        // would overwrite the marker before failing.
        out[0] = -7;
        EXPECT_EQ(b.call(), -1) << b.what;
        expect_failure(messages::kInvalidBounds, b.what);
        EXPECT_EQ(out[0], -7) << b.what << ": nothing written";
    }
}

// ---- Children ----------------------------------------------------------------------

TEST(MetricsChildren, LookupsRefusedWithTheirMessages) {
    Registry r = make_registry();
    Desc s;
    s.labels = {"a", "b"};
    // A limit of 2 leaves the refused lookups below unaffected, as none of them makes a child, and
    // is reached by the two valid ones after the loop.
    s.max_children = 2;
    mexpo_family_t *f = counter_family(r.get(), s);
    Desc g;
    g.name = "g";
    mexpo_family_desc_t gs = g.c();
    mexpo_family_t *gauges = mexpo_register_gauge(r.get(), &gs);
    Desc cl;
    cl.name = "collected";
    mexpo_family_desc_t cs = cl.c();
    mexpo_family_t *collected = mexpo_register_collected(r.get(), &cs, MEXPO_METRIC_GAUGE,
                                                         [](mexpo_buffer_t *, void *) { return 0; }, nullptr, nullptr);
    const char *v2[] = {"x", "y"};
    // 0xc3 starts a two-byte UTF-8 sequence, and the string ends before the second byte.
    const char *bad[] = {"x", "\xc3"};
    struct LookupCase {
        const char *what;
        std::function<void *()> call;
        const char *message;
    };
    // Handles of the three kinds are unrelated types, so the results are cast to void * to fit one
    // function type; they are only compared with null.
    const LookupCase cases[] = {
        {"null family", [&] { return (void *)mexpo_counter_child(nullptr, v2, 2); }, messages::kNullFamily},
        {"gauge of a counter family", [&] { return (void *)mexpo_gauge_child(f, v2, 2); }, messages::kFamilyKind},
        {"observer of a gauge family", [&] { return (void *)mexpo_observer_child(gauges, nullptr, 0); }, messages::kFamilyKind},
        {"collected family", [&] { return (void *)mexpo_gauge_child(collected, nullptr, 0); }, messages::kFamilyCollected},
        {"too few values", [&] { return (void *)mexpo_counter_child(f, v2, 1); }, messages::kLabelValueCount},
        {"too many values", [&] { return (void *)mexpo_counter_child(f, v2, 3); }, messages::kLabelValueCount},
        {"null values", [&] { return (void *)mexpo_counter_child(f, nullptr, 2); }, messages::kNullLabelArray},
        {"value not UTF-8", [&] { return (void *)mexpo_counter_child(f, bad, 2); }, messages::kLabelValueNotUtf8},
    };
    for (const LookupCase &c : cases) {
        EXPECT_EQ(c.call(), nullptr) << c.what;
        expect_failure(c.message, c.what);
        // Checked after each refusal: a lookup that fails must not leave a child behind, which
        // would use up the limit and appear in scrapes.
        EXPECT_EQ(mexpo_family_child_count(f), 0u) << c.what;
    }
    const char *a[] = {"1", "1"}, *b[] = {"2", "2"}, *c3[] = {"3", "3"};
    mexpo_counter_t *ca = mexpo_counter_child(f, a, 2), *cb = mexpo_counter_child(f, b, 2);
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(cb, nullptr);
    // The limit stops creation, so the third set of values fails with its own message while the
    // two children made before are untouched.
    EXPECT_EQ(mexpo_counter_child(f, c3, 2), nullptr);
    expect_failure(messages::kChildLimit, "third child of two");
    // An existing child is found at the limit; a removal makes room.
    mexpo_counter_t *again = mexpo_counter_child(f, a, 2);
    EXPECT_EQ(again, ca);
    mexpo_counter_release(again);
    // The removal makes room at once although cb is still held: a removed child no longer counts
    // against the limit, even while its memory lives on for the holder.
    EXPECT_EQ(mexpo_family_remove(f, b, 2), 1);
    mexpo_counter_t *cc = mexpo_counter_child(f, c3, 2);
    EXPECT_NE(cc, nullptr);
    // Three handles for three remaining references. The handle of the removed child is released in
    // the same way as the others.
    for (mexpo_counter_t *h : {ca, cb, cc}) mexpo_counter_release(h);
}

TEST(MetricsChildren, OneChildPerValuesInValueOrder) {
    Registry r = make_registry();
    Desc s;
    s.name = "t_total";
    s.labels = {"z", "a"};  // the text sorts them: a first
    s.const_labels = {{"m", "c"}};
    mexpo_family_t *f = counter_family(r.get(), s);
    // Chosen for the order of the output. Values compare as raw bytes: a quote (0x22) sorts before
    // a backslash (0x5c), and the lead byte 0xc3 sorts after b only when bytes are taken as
    // unsigned. The values are given as z, then a, the order in which the labels were declared,
    // and the last entry has NULL for a.
    const std::vector<std::vector<const char *>> values = {
        {"1", "b"}, {"2", "a"}, {"1", "a\"q"}, {"", "a"}, {"1", "a\\"}, {"x\ny", "a"}, {"1", "\xc3\xa9"}, {"1", nullptr}};
    std::vector<mexpo_counter_t *> handles;
    for (std::size_t i = 0; i < values.size(); ++i) {
        handles.push_back(mexpo_counter_child(f, values[i].data(), 2));
        ASSERT_NE(handles.back(), nullptr) << i;
        // Child i gets the count i + 1, so the number on an output line tells which entry of the
        // table it came from; the NULL entry, number 7, is the line with 8.
        mexpo_counter_add_int(handles.back(), i + 1);
    }
    // The same values (NULL and "" alike) give the same child.
    for (std::size_t i = 0; i < values.size(); ++i) {
        mexpo_counter_t *h = mexpo_counter_child(f, values[i].data(), 2);
        EXPECT_EQ(h, handles[i]) << i;
        // Each lookup takes a reference of its own, even when it returns a pointer that is already
        // held, so it needs its own release.
        mexpo_counter_release(h);
    }
    const char *empty[] = {"1", ""};
    mexpo_counter_t *same = mexpo_counter_child(f, empty, 2);
    EXPECT_EQ(same, handles[7]);
    mexpo_counter_release(same);
    // The repeated lookups made no ninth child.
    EXPECT_EQ(mexpo_family_child_count(f), values.size());
    // By a's value, then z's, bytes compared as unsigned.
    EXPECT_EQ(scrape(r.get()),
              "# TYPE t_total counter\n"
              "t_total{a=\"\",m=\"c\",z=\"1\"} 8\n"
              "t_total{a=\"a\",m=\"c\",z=\"\"} 4\n"
              "t_total{a=\"a\",m=\"c\",z=\"2\"} 2\n"
              "t_total{a=\"a\",m=\"c\",z=\"x\\ny\"} 6\n"
              "t_total{a=\"a\\\"q\",m=\"c\",z=\"1\"} 3\n"
              "t_total{a=\"a\\\\\",m=\"c\",z=\"1\"} 5\n"
              "t_total{a=\"b\",m=\"c\",z=\"1\"} 1\n"
              "t_total{a=\"\xc3\xa9\",m=\"c\",z=\"1\"} 7\n");
    for (mexpo_counter_t *h : handles) mexpo_counter_release(h);
}

// A constant label whose value is escaped in the text, between the
// variable ones: lookups pass over its escaped bytes to the values after it.
TEST(MetricsChildren, ConstantLabelsEscapedInTheText) {
    Registry r = make_registry();
    Desc s;
    s.name = "e_total";
    s.labels = {"a", "z"};
    s.const_labels = {{"m", "q\"\\\n"}};
    mexpo_family_t *f = counter_family(r.get(), s);
    const char *values[] = {"1", "2"};
    mexpo_counter_t *first = mexpo_counter_child(f, values, 2);
    ASSERT_NE(first, nullptr);
    mexpo_counter_t *again = mexpo_counter_child(f, values, 2);
    EXPECT_EQ(again, first);
    // The increment goes through the second handle, and the single line with 1 in the scrape shows
    // that both handles reach one child.
    mexpo_counter_inc(again);
    EXPECT_EQ(mexpo_family_child_count(f), 1u);
    EXPECT_EQ(scrape(r.get()), "# TYPE e_total counter\ne_total{a=\"1\",m=\"q\\\"\\\\\\n\",z=\"2\"} 1\n");
    // The pointers are equal, but two lookups took two references, so both releases are needed.
    mexpo_counter_release(first);
    mexpo_counter_release(again);
}

TEST(MetricsChildren, RemovalExactPartialAndAllWhileHandlesAreHeld) {
    Registry r = make_registry();
    Desc s;
    s.labels = {"a", "b"};
    mexpo_family_t *f = counter_family(r.get(), s);
    // Each call returns a handle with its own reference. They are kept in variables because the
    // test goes on using them after the children are removed, and the loop at the end gives them
    // back.
    auto child = [f](const char *a, const char *b) {
        const char *v[] = {a, b};
        return mexpo_counter_child(f, v, 2);
    };
    mexpo_counter_t *x1 = child("x", "1"), *x2 = child("x", "2"), *y1 = child("y", "1"), *y2 = child("y", "2");
    for (mexpo_counter_t *h : {x1, x2, y1, y2}) mexpo_counter_inc(h);
    const char *none[] = {"z", "9"};
    // Removal reports a count: 0 when no child has these values, which is not an error, 1 when one
    // was taken out, and -1 for a refused call.
    EXPECT_EQ(mexpo_family_remove(f, none, 2), 0);
    const char *x1v[] = {"x", "1"};
    EXPECT_EQ(mexpo_family_remove(f, x1v, 2), 1);
    EXPECT_EQ(mexpo_family_remove(f, x1v, 2), 0);
    // The handle still works; its counts go nowhere the scrape looks.
    mexpo_counter_inc(x1);
    EXPECT_EQ(mexpo_counter_value(x1), 2);
    EXPECT_EQ(scrape(r.get()), "# TYPE m counter\nm{a=\"x\",b=\"2\"} 1\nm{a=\"y\",b=\"1\"} 1\nm{a=\"y\",b=\"2\"} 1\n");
    // The values again: a new child, from 0.
    mexpo_counter_t *x1b = child("x", "1");
    // The pointers are certain to differ because x1 is still held: its memory cannot have been
    // freed and handed out again for the new child.
    EXPECT_NE(x1b, x1);
    EXPECT_EQ(mexpo_counter_value(x1b), 0);
    mexpo_label_t match[] = {{"b", "2"}};
    // Matching names a subset of the labels and removes each child that agrees on them: here x2
    // and y2, both with b set to 2.
    EXPECT_EQ(mexpo_family_remove_matching(f, match, 1), 2);
    mexpo_label_t unknown[] = {{"c", "2"}};
    // A valid label name that the family does not have matches nothing and gives 0; an invalid
    // name, as in the next case, is an error and gives -1.
    EXPECT_EQ(mexpo_family_remove_matching(f, unknown, 1), 0);
    mexpo_label_t invalid[] = {{"2c", "2"}};
    EXPECT_EQ(mexpo_family_remove_matching(f, invalid, 1), -1);
    expect_failure(messages::kInvalidPairName, "remove_matching with a bad name");
    EXPECT_EQ(mexpo_family_remove_matching(f, nullptr, 1), -1);
    expect_failure(messages::kNullLabelArray, "remove_matching NULL");
    EXPECT_EQ(mexpo_family_remove(nullptr, x1v, 2), -1);
    expect_failure(messages::kNullFamily, "remove NULL");
    EXPECT_EQ(mexpo_family_remove(f, x1v, 1), -1);
    expect_failure(messages::kLabelValueCount, "remove with one value");
    EXPECT_EQ(scrape(r.get()), "# TYPE m counter\nm{a=\"x\",b=\"1\"} 0\nm{a=\"y\",b=\"1\"} 1\n");
    // Two children are left to clear: the second child for x and 1, and y1. The ones removed
    // earlier are not counted again, though their handles are still held.
    EXPECT_EQ(mexpo_family_clear(f), 2);
    EXPECT_EQ(mexpo_family_clear(nullptr), -1);
    EXPECT_EQ(mexpo_family_child_count(f), 0u);
    EXPECT_EQ(scrape(r.get()), "");
    // Every handle outlives its removal, and is released after it.
    for (mexpo_counter_t *h : {x1, x2, y1, y2, x1b}) {
        // Updating a removed child must not bring it back, which the empty scrape after the loop
        // confirms. x1, removed first, has been kept alive by its handle through the later
        // removals and the clear.
        mexpo_counter_inc(h);
        mexpo_counter_release(h);
    }
    EXPECT_EQ(scrape(r.get()), "");
}

TEST(MetricsChildren, ManyChildrenRemovedWithoutScrapes) {
    // Removals past the members' number are merged away without a scrape;
    // the table and order stay right through them.
    Registry r = make_registry();
    Desc s;
    s.labels = {"i"};
    mexpo_family_t *f = counter_family(r.get(), s);
    // Each round makes or finds 500 children and removes those whose number is not a multiple of
    // 3. The multiples stay and are found again in the next round, so they count to 3, while the
    // other 333 are made anew and removed in each round.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 500; ++i) {
            std::string v = std::to_string(i);
            const char *values[] = {v.c_str()};
            mexpo_counter_t *c = mexpo_counter_child(f, values, 1);
            ASSERT_NE(c, nullptr);
            mexpo_counter_inc(c);
            mexpo_counter_release(c);
            if (i % 3 != 0) {
                ASSERT_EQ(mexpo_family_remove(f, values, 1), 1);
            }
        }
    }
    // The multiples of 3 from 0 to 498 number 167. Entries lost or doubled while removals are
    // merged would change this count.
    EXPECT_EQ(mexpo_family_child_count(f), 167u);
    std::string text = scrape(r.get());
    // The first and the last survivor are looked at, so damage at either end of the order is seen.
    // A 3 also proves that the child was found again in later rounds and not recreated from 0.
    EXPECT_NE(text.find("m{i=\"0\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("m{i=\"498\"} 3\n"), std::string::npos);
    EXPECT_EQ(text.find("m{i=\"1\"}"), std::string::npos);
}

TEST(MetricsChildren, IdleChildrenExpireAtScrapesUnlessHeldOrChanged) {
    Registry r = make_registry();
    Desc s;
    s.labels = {"k"};
    // The sleeps below last 40 ms, twice the expiry time. A sleep may take longer than asked but
    // not less, so a child left alone over one is past its time.
    s.idle_expiry_ms = 20;
    mexpo_family_t *f = counter_family(r.get(), s);
    // Finds or makes the child, adds 1 and leaves the release to the caller; that choice is what
    // separates the held child from the others.
    auto touch = [f](const char *k) {
        const char *v[] = {k};
        mexpo_counter_t *c = mexpo_counter_child(f, v, 1);
        mexpo_counter_inc(c);
        return c;
    };
    mexpo_counter_t *held = touch("held");
    mexpo_counter_release(touch("busy"));
    mexpo_counter_release(touch("idle"));
    // Called for its effect, not its text: expiry is decided during scrapes, so a sleep alone
    // would remove nothing.
    scrape(r.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // Changed between scrapes, so this child is not idle at the next one. Its final count of 3
    // proves that it did not expire in between, since a recreated child would start from 0.
    mexpo_counter_release(touch("busy"));
    scrape(r.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    mexpo_counter_release(touch("busy"));
    // idle: unchanged for 80 ms; held: unchanged but held; busy: changed.
    EXPECT_EQ(scrape(r.get()), "# TYPE m counter\nm{k=\"busy\"} 3\nm{k=\"held\"} 1\n");
    // The expired child is gone from the family itself and not just left out of the text.
    EXPECT_EQ(mexpo_family_child_count(f), 2u);
    // With the last handle released, the held child loses its protection and may expire like the
    // rest. Both remaining children then go unchanged through two more waits and scrapes, after
    // which the family is empty and writes nothing.
    mexpo_counter_release(held);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    scrape(r.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(scrape(r.get()), "");
}

// ---- Updates -----------------------------------------------------------------------------

TEST(MetricsUpdates, CountersAndGauges) {
    Registry r = make_registry();
    // The temporary Desc lives until the end of this statement, which covers the registration.
    mexpo_family_t *f = counter_family(r.get(), Desc{});
    mexpo_counter_t *c = mexpo_counter_child(f, nullptr, 0);
    mexpo_counter_inc(c);
    mexpo_counter_add_int(c, 41);
    EXPECT_EQ(mexpo_counter_add(c, 2), 0);
    EXPECT_EQ(mexpo_counter_add(c, 0.25), 0);
    // 1 + 41 + 2 + 0.25: whole and fractional amounts, added through three different calls, come
    // together in one value. All are exact in binary, so == is right here.
    EXPECT_EQ(mexpo_counter_value(c), 44.25);
    struct Refused {
        double amount;
        const char *message;
    };
    // A counter may not go down, and NaN is refused as well, as it would make the total NaN for
    // good. A refused amount leaves the value at 44.25.
    for (Refused x : {Refused{-1, messages::kCounterIncrement}, Refused{NAN, messages::kCounterIncrement},
                      Refused{-INFINITY, messages::kCounterIncrement}}) {
        EXPECT_EQ(mexpo_counter_add(c, x.amount), -1) << x.amount;
        expect_failure(x.message, "counter add");
        EXPECT_EQ(mexpo_counter_value(c), 44.25);
    }
    EXPECT_EQ(mexpo_counter_add(nullptr, 1), -1);
    expect_failure(messages::kNullMetric, "add NULL");
    // On a null handle the calls that return nothing do nothing, and reading gives 0. Only
    // mexpo_counter_add, which has a result to carry it, reports the null as an error.
    mexpo_counter_inc(nullptr);
    mexpo_counter_add_int(nullptr, 1);
    EXPECT_EQ(mexpo_counter_value(nullptr), 0);
    mexpo_counter_release(c);

    Desc gs;
    gs.name = "g";
    mexpo_family_desc_t g = gs.c();
    mexpo_gauge_t *h = mexpo_gauge_child(mexpo_register_gauge(r.get(), &g), nullptr, 0);
    mexpo_gauge_set(h, 10);
    mexpo_gauge_add(h, -2.5);
    mexpo_gauge_inc(h);
    mexpo_gauge_dec(h);
    mexpo_gauge_dec(h);
    // 10 - 2.5 + 1 - 1 - 1 gives 6.5. Unlike a counter, a gauge takes negative amounts.
    EXPECT_EQ(mexpo_gauge_value(h), 6.5);
    mexpo_gauge_set(h, NAN);
    // NaN is a legal gauge value, but it is not equal to itself, so it needs isnan.
    EXPECT_TRUE(std::isnan(mexpo_gauge_value(h)));
    mexpo_gauge_set_to_current_time(h);
    const double now = static_cast<double>(std::time(nullptr));
    // time() gives whole seconds and the clock moves between the two readings, hence the tolerance
    // of 2 seconds.
    EXPECT_NEAR(mexpo_gauge_value(h), now, 2);
    mexpo_gauge_set(h, -3);
    mexpo_gauge_set(nullptr, 1);
    EXPECT_EQ(mexpo_gauge_value(nullptr), 0);
    // Families are written in name order, so g comes before m although it was registered later.
    EXPECT_EQ(scrape(r.get()), "# TYPE g gauge\ng -3\n# TYPE m counter\nm 44.25\n");
    mexpo_gauge_release(h);
}

TEST(MetricsUpdates, HistogramsKeepPerBucketCountsAndWriteThemCumulative) {
    Registry r = make_registry();
    Desc s;
    s.name = "h";
    s.help = "Latency.";
    mexpo_family_desc_t desc = s.c();
    mexpo_family_t *f = mexpo_register_histogram(r.get(), &desc, kBounds3, 3);
    mexpo_observer_t *o = mexpo_observer_child(f, nullptr, 0);
    // Bounds are inclusive: 0.1 is counted in le 0.1, with 0.05 and 0.0, which makes 3. Then 0.5
    // and 1.0 bring the running count to 5, 5.0 to 6, and 100.0, above the last bound, shows only
    // in +Inf with 7.
    for (double v : {0.05, 0.1, 0.5, 1.0, 5.0, 100.0, 0.0}) EXPECT_EQ(mexpo_observe(o, v), 0) << v;
    // The element type is spelled out because NAN and INFINITY are floats while -1.0 is a double,
    // so it could not be deduced.
    for (double v : std::initializer_list<double>{-1.0, NAN, -INFINITY}) {
        EXPECT_EQ(mexpo_observe(o, v), -1) << v;
        expect_failure(messages::kObservation, "histogram observe");
    }
    EXPECT_EQ(mexpo_observe(nullptr, 1), -1);
    expect_failure(messages::kNullMetric, "observe NULL");
    std::uint64_t count;
    double sum;
    ASSERT_EQ(mexpo_observer_read(o, &count, &sum), 0);
    // Seven accepted observations; the three refused ones changed neither the count nor the sum.
    EXPECT_EQ(count, 7u);
    // 0.05 and 0.1 have no exact binary form, so the sum is compared with a tolerance for
    // rounding.
    EXPECT_DOUBLE_EQ(sum, 106.65);
    EXPECT_EQ(scrape(r.get()),
              "# HELP h Latency.\n# TYPE h histogram\n"
              "h_bucket{le=\"0.1\"} 3\nh_bucket{le=\"1\"} 5\nh_bucket{le=\"10\"} 6\nh_bucket{le=\"+Inf\"} 7\n"
              "h_sum 106.65\nh_count 7\n");
    mexpo_observer_release(o);

    // With a negative bound, negative observations are taken.
    Desc n;
    n.name = "temperature";
    mexpo_family_desc_t ns = n.c();
    const double b[] = {-10, 0, 10};
    // The lowest bound, -10, decides that negative values are allowed. -20 lies below it and goes
    // to the first bucket, and infinities of both signs are taken. NaN has no place in an ordered
    // set of buckets and is still refused.
    mexpo_observer_t *t = mexpo_observer_child(mexpo_register_histogram(r.get(), &ns, b, 3), nullptr, 0);
    EXPECT_EQ(mexpo_observe(t, -20), 0);
    EXPECT_EQ(mexpo_observe(t, INFINITY), 0);
    EXPECT_EQ(mexpo_observe(t, -INFINITY), 0);
    EXPECT_EQ(mexpo_observe(t, NAN), -1);
    mexpo_observer_release(t);

    Desc sm;
    sm.name = "rpc_seconds";
    mexpo_family_desc_t ss = sm.c();
    mexpo_observer_t *q = mexpo_observer_child(mexpo_register_summary(r.get(), &ss), nullptr, 0);
    EXPECT_EQ(mexpo_observe(q, 2), 0);
    EXPECT_EQ(mexpo_observe(q, 0.5), 0);
    // A summary has no bounds that could permit negative values, so it refuses them.
    EXPECT_EQ(mexpo_observe(q, -1), -1);
    expect_failure(messages::kObservation, "summary observe");
    // Valid in itself, with no labels, a finite value and no timestamp, so the refusal is due to
    // the summary, which has no buckets to keep exemplars in.
    mexpo_exemplar_t e = {nullptr, 0, 1, 0};
    EXPECT_EQ(mexpo_observe_exemplar(q, 1, &e), -1);
    expect_failure(messages::kInvalidExemplar, "summary exemplar");
    ASSERT_EQ(mexpo_observer_read(q, &count, &sum), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(sum, 2.5);
    EXPECT_NE(scrape(r.get()).find("# TYPE rpc_seconds summary\nrpc_seconds_sum 2.5\nrpc_seconds_count 2\n"),
              std::string::npos);
    mexpo_observer_release(q);
}

TEST(MetricsUpdates, ExemplarsCheckedKeptAndWritten) {
    Registry r = make_registry();
    Desc s;
    s.name = "req_total";
    mexpo_family_t *f = counter_family(r.get(), s);
    mexpo_counter_t *c = mexpo_counter_child(f, nullptr, 0);
    Desc hs;
    hs.name = "lat";
    mexpo_family_desc_t h = hs.c();
    mexpo_observer_t *o = mexpo_observer_child(mexpo_register_histogram(r.get(), &h, kBounds3, 3), nullptr, 0);
    mexpo_label_t trace[] = {{"trace_id", "abc"}};
    mexpo_exemplar_t good = {trace, 1, 0.05, 1700000000123};
    // 130 characters plus the one of the label name t make 131, over the 128 code points an
    // exemplar's labels may have together.
    std::string long_value(130, 'x');
    mexpo_label_t too_long[] = {{"t", long_value.c_str()}};
    mexpo_label_t brace[] = {{"t", "a}b"}};
    mexpo_label_t bad_name[] = {{"1t", "a"}};
    mexpo_label_t twice[] = {{"t", "a"}, {"t", "b"}};
    struct Bad {
        const char *what;
        mexpo_exemplar_t e;
        const char *message;
    };
    const Bad bad[] = {
        {"over 128 code points", {too_long, 1, 0.5, 0}, messages::kInvalidExemplar},
        {"brace in a value", {brace, 1, 0.5, 0}, messages::kInvalidExemplar},
        {"bad label name", {bad_name, 1, 0.5, 0}, messages::kInvalidPairName},
        {"label twice", {twice, 2, 0.5, 0}, messages::kDuplicatePairName},
        {"null labels", {nullptr, 1, 0.5, 0}, messages::kNullLabelArray},
    };
    // Both kinds of metric must give the same message. The exemplar's value 0.5 is also above the
    // bound 0.1 of the observation 0.05, so for the histogram the three cases with a label message
    // of their own show that labels are checked before the value.
    for (const Bad &b : bad) {
        EXPECT_EQ(mexpo_counter_add_exemplar(c, 1, &b.e), -1) << b.what;
        expect_failure(b.message, b.what);
        EXPECT_EQ(mexpo_observe_exemplar(o, 0.05, &b.e), -1) << b.what;
        expect_failure(b.message, b.what);
    }
    // Above its bucket's bound (0.05 falls in le="0.1").
    mexpo_exemplar_t above = {trace, 1, 0.2, 0};
    EXPECT_EQ(mexpo_observe_exemplar(o, 0.05, &above), -1);
    expect_failure(messages::kInvalidExemplar, "exemplar above its bound");
    // An exemplar is checked before the update, so a refused call leaves the amount out as well:
    // the metric takes both or neither.
    EXPECT_EQ(mexpo_counter_value(c), 0) << "refused exemplars add nothing";
    std::uint64_t count;
    double sum;
    mexpo_observer_read(o, &count, &sum);
    EXPECT_EQ(count, 0u) << "refused exemplars observe nothing";

    EXPECT_EQ(mexpo_counter_add_exemplar(c, 2, &good), 0);
    mexpo_label_t later[] = {{"trace_id", "def"}};
    // Its value 3 is lower than the last finite bound, 10, yet it is accepted below with an
    // observation of 50 in the +Inf bucket: just the upper bound of the bucket is checked.
    mexpo_exemplar_t second = {later, 1, 3, 0};
    // A counter keeps one exemplar, the latest. The amounts 2 and 3 add up to 5, and the line
    // carries the trace def while abc is gone.
    EXPECT_EQ(mexpo_counter_add_exemplar(c, 3, &second), 0);
    // A histogram keeps exemplars by bucket, so this one in le 0.1 and the next in +Inf stay side
    // by side, and the buckets between them are written without one.
    EXPECT_EQ(mexpo_observe_exemplar(o, 0.05, &good), 0);
    EXPECT_EQ(mexpo_observe_exemplar(o, 50, &second), 0);
    // The timestamp 1700000000123 is in milliseconds and is written in seconds, as 1700000000.123;
    // the timestamp 0 is left out altogether.
    EXPECT_EQ(scrape(r.get(), MEXPO_FORMAT_OPENMETRICS),
              "# TYPE lat histogram\n"
              "lat_bucket{le=\"0.1\"} 1 # {trace_id=\"abc\"} 0.05 1700000000.123\n"
              "lat_bucket{le=\"1.0\"} 1\nlat_bucket{le=\"10.0\"} 1\n"
              "lat_bucket{le=\"+Inf\"} 2 # {trace_id=\"def\"} 3\n"
              "lat_sum 50.05\nlat_count 2\n"
              "# TYPE req counter\nreq_total 5 # {trace_id=\"def\"} 3\n# EOF\n");
    // The text format has no exemplars.
    EXPECT_EQ(scrape(r.get()),
              "# TYPE lat histogram\nlat_bucket{le=\"0.1\"} 1\nlat_bucket{le=\"1\"} 1\nlat_bucket{le=\"10\"} 1\n"
              "lat_bucket{le=\"+Inf\"} 2\nlat_sum 50.05\nlat_count 2\n# TYPE req_total counter\nreq_total 5\n");
    mexpo_counter_release(c);
    mexpo_observer_release(o);
}

TEST(MetricsUpdates, CreatedTimesInOpenMetricsOnly) {
    Registry r = make_registry();
    Desc s;
    s.name = "jobs_total";
    s.labels = {"queue"};
    s.flags = MEXPO_FAMILY_CREATED;
    mexpo_family_t *f = counter_family(r.get(), s);
    // Taken before the child is made, since the created time is that of the child. time() cuts off
    // the fraction, and the checks below allow 1 second before and 5 after.
    const double before = static_cast<double>(std::time(nullptr));
    const char *v[] = {"q"};
    mexpo_counter_t *c = mexpo_counter_child(f, v, 1);
    mexpo_counter_inc(c);
    std::string om = scrape(r.get(), MEXPO_FORMAT_OPENMETRICS);
    // The created line takes the name without _total, so jobs_total gives jobs_created.
    const std::string created = "jobs_created{queue=\"q\"} ";
    auto at = om.find(created);
    ASSERT_NE(at, std::string::npos) << om;
    // stod stops at the end of the number, so the lines that follow in the text do no harm.
    double t = std::stod(om.substr(at + created.size()));
    EXPECT_GE(t, before - 1);
    EXPECT_LE(t, before + 5);
    EXPECT_EQ(scrape(r.get()), "# TYPE jobs_total counter\njobs_total{queue=\"q\"} 1\n");
    mexpo_counter_release(c);
}

// ---- Output in every format -----------------------------------------------------------

// A registry with a family of every kind, for the format tests.
Registry every_kind() {
    // The handles are released before the function returns; the registry owns the children and
    // keeps their values. No created times are asked for, so the output has no clock values and
    // can be compared as fixed text.
    Registry r = make_registry();
    Desc c;
    c.name = "http_requests_total";
    c.help = "Requests \"served\".";
    c.labels = {"method", "code"};
    c.const_labels = {{"service", "api"}};
    mexpo_family_t *cf = counter_family(r.get(), c);
    const char *get200[] = {"get", "200"}, *post500[] = {"post", "500"};
    mexpo_counter_t *a = mexpo_counter_child(cf, get200, 2), *b = mexpo_counter_child(cf, post500, 2);
    mexpo_counter_add_int(a, 1027);
    mexpo_counter_add(b, 3.5);
    mexpo_counter_release(a);
    mexpo_counter_release(b);
    Desc g;
    g.name = "queue_bytes";
    g.unit = "bytes";
    mexpo_family_desc_t gs = g.c();
    mexpo_gauge_t *q = mexpo_gauge_child(mexpo_register_gauge(r.get(), &gs), nullptr, 0);
    mexpo_gauge_set(q, 512);
    mexpo_gauge_release(q);
    Desc h;
    h.name = "latency_seconds";
    h.help = "Latency.";
    h.unit = "seconds";
    h.labels = {"path"};
    mexpo_family_desc_t hs = h.c();
    mexpo_family_t *hf = mexpo_register_histogram(r.get(), &hs, kBounds3, 3);
    const char *root[] = {"/"};
    mexpo_observer_t *o = mexpo_observer_child(hf, root, 1);
    for (double v : {0.05, 0.5, 2.0}) mexpo_observe(o, v);
    mexpo_observer_release(o);
    Desc s;
    s.name = "rpc_seconds";
    mexpo_family_desc_t ss = s.c();
    mexpo_observer_t *so = mexpo_observer_child(mexpo_register_summary(r.get(), &ss), nullptr, 0);
    mexpo_observe(so, 1.5);
    mexpo_observer_release(so);
    Desc e;
    // A family with a label and no child checks that registration alone adds nothing to the
    // output. The expected texts below do not mention it in any format.
    e.name = "empty_total";
    e.labels = {"x"};
    counter_family(r.get(), e);  // no child: left out
    return r;
}

TEST(MetricsOutput, TextFormat) {
    Registry r = every_kind();
    // Families come in name order, not in the order of registration: the histogram was registered
    // after the gauge and is written before it. The le label follows the family's own labels, and
    // the unit does not appear in this format.
    EXPECT_EQ(scrape(r.get()),
              "# HELP http_requests_total Requests \"served\".\n"
              "# TYPE http_requests_total counter\n"
              "http_requests_total{code=\"200\",method=\"get\",service=\"api\"} 1027\n"
              "http_requests_total{code=\"500\",method=\"post\",service=\"api\"} 3.5\n"
              "# HELP latency_seconds Latency.\n"
              "# TYPE latency_seconds histogram\n"
              "latency_seconds_bucket{path=\"/\",le=\"0.1\"} 1\n"
              "latency_seconds_bucket{path=\"/\",le=\"1\"} 2\n"
              "latency_seconds_bucket{path=\"/\",le=\"10\"} 3\n"
              "latency_seconds_bucket{path=\"/\",le=\"+Inf\"} 3\n"
              "latency_seconds_sum{path=\"/\"} 2.55\n"
              "latency_seconds_count{path=\"/\"} 3\n"
              "# TYPE queue_bytes gauge\n"
              "queue_bytes 512\n"
              "# TYPE rpc_seconds summary\n"
              "rpc_seconds_sum 1.5\n"
              "rpc_seconds_count 1\n");
}

TEST(MetricsOutput, OpenMetrics) {
    Registry r = every_kind();
    // The same registry, with the differences of this format: the counter's family loses _total
    // while its samples keep it, quotes in the help text are escaped, units have lines of their
    // own, whole bounds are written as 1.0 and 10.0, and an EOF line ends it.
    EXPECT_EQ(scrape(r.get(), MEXPO_FORMAT_OPENMETRICS),
              "# HELP http_requests Requests \\\"served\\\".\n"
              "# TYPE http_requests counter\n"
              "http_requests_total{code=\"200\",method=\"get\",service=\"api\"} 1027\n"
              "http_requests_total{code=\"500\",method=\"post\",service=\"api\"} 3.5\n"
              "# HELP latency_seconds Latency.\n"
              "# TYPE latency_seconds histogram\n"
              "# UNIT latency_seconds seconds\n"
              "latency_seconds_bucket{path=\"/\",le=\"0.1\"} 1\n"
              "latency_seconds_bucket{path=\"/\",le=\"1.0\"} 2\n"
              "latency_seconds_bucket{path=\"/\",le=\"10.0\"} 3\n"
              "latency_seconds_bucket{path=\"/\",le=\"+Inf\"} 3\n"
              "latency_seconds_sum{path=\"/\"} 2.55\n"
              "latency_seconds_count{path=\"/\"} 3\n"
              "# TYPE queue_bytes gauge\n"
              "# UNIT queue_bytes bytes\n"
              "queue_bytes 512\n"
              "# TYPE rpc_seconds summary\n"
              "rpc_seconds_sum 1.5\n"
              "rpc_seconds_count 1\n"
              "# EOF\n");
}

TEST(MetricsOutput, ProtobufReadBackStrictly) {
    Registry r = every_kind();
    std::string pb = scrape(r.get(), MEXPO_FORMAT_PROTOBUF);
    // The encoding is binary and may hold zero bytes, so the length comes from the string and not
    // from a terminator. The counter keeps its full name with _total here, unlike in OpenMetrics.
    EXPECT_EQ(testsupport::decode_protobuf(pb.data(), pb.size()),
              "name: \"http_requests_total\" help: \"Requests \\\"served\\\".\" type: COUNTER "
              "metric { label { name: \"code\" value: \"200\" } label { name: \"method\" value: \"get\" } "
              "label { name: \"service\" value: \"api\" } counter { value: 1027.0 } } "
              "metric { label { name: \"code\" value: \"500\" } label { name: \"method\" value: \"post\" } "
              "label { name: \"service\" value: \"api\" } counter { value: 3.5 } }\n"
              "name: \"latency_seconds\" help: \"Latency.\" type: HISTOGRAM "
              "metric { label { name: \"path\" value: \"/\" } histogram { sample_count: 3 sample_sum: 2.55 "
              "bucket { cumulative_count: 1 upper_bound: 0.1 } bucket { cumulative_count: 2 upper_bound: 1.0 } "
              "bucket { cumulative_count: 3 upper_bound: 10.0 } bucket { cumulative_count: 3 upper_bound: inf } } }\n"
              "name: \"queue_bytes\" type: GAUGE metric { gauge { value: 512.0 } }\n"
              "name: \"rpc_seconds\" type: SUMMARY metric { summary { sample_count: 1 sample_sum: 1.5 } }\n");
}

TEST(MetricsOutput, IntoBuffersThatHoldFamiliesAlready) {
    Registry r = every_kind();
    // A family the buffer has written already: refused, and the buffer,
    // which held text, keeps whole lines.
    testsupport::Buffer b(mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0));
    // One of the families the registry holds is put in the buffer first, so the registry's write
    // meets a name that is already used. The second, zzz, is unrelated to it.
    ASSERT_EQ(mexpo_emit_gauge(b.get(), "queue_bytes", nullptr, nullptr, 1), 0);
    ASSERT_EQ(mexpo_emit_gauge(b.get(), "zzz", nullptr, nullptr, 1), 0);
    EXPECT_EQ(mexpo_registry_write(r.get(), b.get()), -1);
    EXPECT_STREQ(mexpo_buffer_last_error(b.get()), messages::kFamilyAlreadyWritten);
    // A failed write may not end in the middle of a line, or what the buffer held before would no
    // longer parse.
    EXPECT_EQ(testsupport::text(b.get()).back(), '\n');
    // A line buffer writes whatever it is given, twice too.
    testsupport::Buffer line(mexpo_buffer_create(0));
    ASSERT_EQ(mexpo_registry_write(r.get(), line.get()), 0);
    ASSERT_EQ(mexpo_registry_write(r.get(), line.get()), 0);
    // Writing does not use up or change anything in the registry: two writes in a row equal two
    // separate scrapes.
    EXPECT_EQ(testsupport::text(line.get()), scrape(r.get()) + scrape(r.get()));
    EXPECT_EQ(mexpo_registry_write(nullptr, line.get()), -1);
    // With a valid buffer the error is recorded on that buffer. With a null one there is nowhere
    // to put it, so the next check reads the library's last error instead.
    EXPECT_STREQ(mexpo_buffer_last_error(line.get()), messages::kNullRegistry);
    EXPECT_EQ(mexpo_registry_write(r.get(), nullptr), -1);
    expect_failure(messages::kNullBuffer, "write into NULL");
}

// ---- Collectors ------------------------------------------------------------------------

struct CollectorState {
    // Shared by the callbacks through their data pointer: it counts the runs and the destroy
    // calls, and lets the test choose how the next run ends.
    int calls = 0;
    int destroyed = 0;
    int fail = 0;  // 1: return -1 alone; 2: after a refused emit
};

TEST(MetricsCollectors, FamilyAndRegistryCollectorsInTheirPlaces) {
    // Declared outside the block because freeing the registry at its end still writes to them
    // through the destroy hooks, and the counts are read after that.
    CollectorState family_state, registry_state;
    {
        Registry r = make_registry();
        Desc a;
        a.name = "a_total";
        // The child is made and released without an update; its existence is enough to put the
        // family in the output with 0.
        mexpo_counter_t *ac = mexpo_counter_child(counter_family(r.get(), a), nullptr, 0);
        mexpo_counter_release(ac);
        Desc m;
        m.name = "m_files";
        m.help = "Files.";
        mexpo_family_desc_t ms = m.c();
        auto collect = [](mexpo_buffer_t *b, void *data) {
            auto *st = static_cast<CollectorState *>(data);
            ++st->calls;
            if (st->fail == 1) return -1;
            // The emit call refuses the name and records its own error on the buffer, so this mode
            // fails with a reason already set, where mode 1 gives none.
            if (st->fail == 2) return mexpo_emit_sample(b, "9bad", nullptr, 1, 0);
            mexpo_label_t dir[] = {{"dir", "/tmp"}};
            return mexpo_emit_sample_labels(b, "m_files", dir, 1, 7, 0);
        };
        auto destroy = [](void *data) { ++static_cast<CollectorState *>(data)->destroyed; };
        ASSERT_NE(mexpo_register_collected(r.get(), &ms, MEXPO_METRIC_GAUGE, collect, &family_state, destroy), nullptr);
        // The same registration again: the family, and no destroy.
        EXPECT_NE(mexpo_register_collected(r.get(), &ms, MEXPO_METRIC_GAUGE, collect, &family_state, destroy), nullptr);
        // The family already holds this data pointer, so destroying it for the repeated
        // registration would leave the first one with dead data.
        EXPECT_EQ(family_state.destroyed, 0);
        auto whole = [](mexpo_buffer_t *b, void *data) {
            ++static_cast<CollectorState *>(data)->calls;
            // This collector writes a complete family, HELP and TYPE included. The function of the
            // collected family above emits samples alone, as the registry writes its metadata.
            return mexpo_emit_gauge(b, "b_node_up", "Up.", nullptr, 1);
        };
        ASSERT_EQ(mexpo_registry_add_collector(r.get(), whole, &registry_state, destroy), 0);
        Desc z;
        z.name = "z_total";
        mexpo_counter_release(mexpo_counter_child(counter_family(r.get(), z), nullptr, 0));
        // The collected family takes its place among the others by name. The registry's collector
        // runs after all of them, so b_node_up comes last although it would sort second.
        EXPECT_EQ(scrape(r.get()),
                  "# TYPE a_total counter\na_total 0\n"
                  "# HELP m_files Files.\n# TYPE m_files gauge\nm_files{dir=\"/tmp\"} 7\n"
                  "# TYPE z_total counter\nz_total 0\n"
                  "# HELP b_node_up Up.\n# TYPE b_node_up gauge\nb_node_up 1\n");
        EXPECT_EQ(family_state.calls, 1);
        EXPECT_EQ(registry_state.calls, 1);
        // A collector that fails fails the scrape; a buffer that was empty
        // is left empty.
        for (int mode : {1, 2}) {
            family_state.fail = mode;
            testsupport::Buffer b(mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, 0));
            EXPECT_EQ(mexpo_registry_write(r.get(), b.get()), -1);
            // A reason recorded by the collector's own emit is kept. The general message stands in
            // when the collector just returns a failure.
            EXPECT_STREQ(mexpo_buffer_last_error(b.get()),
                         mode == 1 ? messages::kCollectorFailed : messages::kInvalidName);
            // The families before the failing one had been produced by then, a_total among them.
            // They are taken back so that no half exposition can be served.
            EXPECT_EQ(mexpo_buffer_len(b.get()), 0u);
            // The reset buffer is a fresh exposition again.
            family_state.fail = 0;
            // Works in the same buffer because the failed write also forgot which families it had
            // begun; otherwise a_total would be refused as already written.
            EXPECT_EQ(mexpo_registry_write(r.get(), b.get()), 0);
        }
        // The library takes over the data even when it refuses the collector, and runs the destroy
        // hook on it. A caller that also freed the data after a failure would free it twice.
        EXPECT_EQ(mexpo_registry_add_collector(r.get(), nullptr, &registry_state, destroy), -1);
        expect_failure(messages::kNullCollector, "add_collector NULL");
        EXPECT_EQ(registry_state.destroyed, 1) << "a refused collector's data is destroyed";
        // Passes no destroy hook, so this refusal leaves the count of destroyed data as it was.
        EXPECT_EQ(mexpo_registry_add_collector(nullptr, whole, &registry_state, nullptr), -1);
        expect_failure(messages::kNullRegistry, "add_collector to NULL");
    }
    EXPECT_EQ(family_state.destroyed, 1);
    // One call came from the refused collector and one from freeing the registry, which destroys
    // the data of the collector it had accepted.
    EXPECT_EQ(registry_state.destroyed, 2);
}

TEST(MetricsCollectors, ProcessMetrics) {
    Registry r = make_registry();
    ASSERT_EQ(mexpo_register_process_metrics(r.get()), 0);
    ASSERT_EQ(mexpo_register_process_metrics(r.get()), 0) << "a second call registers nothing new";
    std::string text = scrape(r.get());
    // The newline before the name and the space after it fit a sample line alone: HELP and TYPE
    // lines have the name in the middle, and a longer name does not continue with a space. A
    // missing metric throws, so it cannot pass as 0.
    auto value = [&](const std::string &name) {
        auto at = text.find("\n" + name + " ");
        if (at == std::string::npos) throw std::runtime_error(name + " missing in:\n" + text);
        return std::stod(text.substr(at + name.size() + 2));
    };
    EXPECT_GE(value("process_cpu_seconds_total"), 0);
    // The real values depend on the machine, so the checks are wide bounds and relations: over 1
    // MiB resident, more virtual than resident memory, and at least the three standard streams
    // open.
    EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
    EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
    EXPECT_GE(value("process_open_fds"), 3);
    EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_LE(value("process_start_time_seconds"), now + 1);
    // The test process is taken to have started within the last hour; a start time in the wrong
    // unit or counted from boot would fall outside.
    EXPECT_GT(value("process_start_time_seconds"), now - 3600);
    // The families of the other clients, in name order, typed.
    EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
    EXPECT_LT(text.find("process_max_fds"), text.find("process_open_fds"));
    std::string om = scrape(r.get(), MEXPO_FORMAT_OPENMETRICS);
    // A counter's unit line uses the family name without _total, like its other metadata lines in
    // OpenMetrics.
    EXPECT_NE(om.find("# UNIT process_cpu_seconds seconds\n"), std::string::npos);
}

// ---- Allocation failures ----------------------------------------------------------------

// Runs `call` with allocation number k failing, for k = 1, 2, ... until it
// runs with no failure injected; `check(ok, k)` judges each outcome.
void sweep(const std::function<bool()> &call, const std::function<void(bool, long)> &check) {
    // The failure is disarmed before the outcome is judged, so the checks can allocate freely.
    // Disarming returns how many allocations were seen: if a call makes 5, runs 1 to 5 each fail
    // one of them, and run 6 sees 5, fewer than 6, so nothing was injected and the loop ends. That
    // last clean run is judged too.
    for (long k = 1;; ++k) {
        testsupport::arm_allocation_failure(k);
        bool ok = call();
        long seen = testsupport::disarm_allocation_failure();
        check(ok, k);
        if (seen < k) break;
        // Ends the loop if the call makes more allocations at each run, which would otherwise keep
        // it from finishing. The ASSERT returns from this function alone; the test that called it
        // goes on.
        ASSERT_LT(k, 100000);
    }
}

bool is_oom_message(const char *m) {
    // A scrape allocates in several places, from the buffer to the list of families, and each has
    // a message of its own. Which one appears depends on the allocation that failed, so the set is
    // accepted and not a single text.
    return std::strcmp(m, messages::kOomRegister) == 0 || std::strcmp(m, messages::kOomChild) == 0 ||
           std::strcmp(m, messages::kOomScrape) == 0 || std::strcmp(m, messages::kExpandBuffer) == 0 ||
           std::strcmp(m, messages::kOomFamilies) == 0 || std::strcmp(m, messages::kOomRegistry) == 0 ||
           std::strcmp(m, messages::kAllocBufferData) == 0 || std::strcmp(m, messages::kAllocBufferStruct) == 0;
}

TEST(MetricsAllocationFailure, Registration) {
    Registry r = every_kind();
    // The state each failed registration must leave behind. The new family has no children when it
    // succeeds, so it would not show in the text either way; what this comparison guards is the
    // families already there.
    const std::string before = scrape(r.get());
    int failures = 0;
    Desc s;
    s.name = "new_seconds";
    s.help = "New.";
    s.labels = {"a", "b"};
    s.const_labels = {{"env", "prod"}};
    mexpo_family_desc_t desc = s.c();
    // The description stays the same through the sweep. A failed attempt must leave no trace that
    // would make the next one a conflict or a name collision.
    sweep([&] { return mexpo_register_histogram(r.get(), &desc, kBounds3, 3) != nullptr; },
        [&](bool ok, long k) {
            if (ok) return;
            ++failures;
            EXPECT_STREQ(mexpo_last_error(), messages::kOomRegister) << k;
            EXPECT_EQ(scrape(r.get()), before) << k;
        });
    // Without this, a sweep that injected nothing would pass without having tested anything.
    EXPECT_GT(failures, 0);
    // Registered at last (the same family again), and usable.
    mexpo_family_t *f = mexpo_register_histogram(r.get(), &desc, kBounds3, 3);
    ASSERT_NE(f, nullptr);
    const char *v[] = {"1", "2"};
    mexpo_observer_t *o = mexpo_observer_child(f, v, 2);
    mexpo_observe(o, 1);
    mexpo_observer_release(o);
    // The family is shown to be whole after the failed attempts: its labels, constant label and
    // buckets work for a new child.
    EXPECT_NE(scrape(r.get()).find("new_seconds_count{a=\"1\",b=\"2\",env=\"prod\"} 1\n"), std::string::npos);
    // A registry itself.
    sweep([&] { return Registry(mexpo_registry_create()) != nullptr; },
          [&](bool ok, long k) {
              if (!ok) {
                  EXPECT_STREQ(mexpo_last_error(), messages::kOomRegistry) << k;
              }
          });
}

TEST(MetricsAllocationFailure, ChildCreation) {
    for (int kind = 0; kind < 3; ++kind) {
        Registry r = every_kind();
        Desc s;
        s.name = "kids_total";
        s.labels = {"i"};
        s.flags = MEXPO_FAMILY_CREATED;
        // 100 seconds turns idle expiry on, yet is far longer than the test takes, so no child
        // disappears between two of its scrapes.
        s.idle_expiry_ms = 100000;
        mexpo_family_desc_t desc = s.c();
        mexpo_family_t *f = kind == 0   ? mexpo_register_counter(r.get(), &desc)
                            : kind == 1 ? mexpo_register_histogram(r.get(), &desc, kBounds3, 3)
                                        : mexpo_register_gauge(r.get(), &desc);
        ASSERT_NE(f, nullptr);
        // Counts the children made and also names the next one. A failed attempt does not raise
        // it, so the same value is tried again, which works only if the failure left nothing half
        // made.
        int made = 0;
        std::string before = scrape(r.get());
        sweep(
            [&] {
                // A new value each time: every call makes a child.
                std::string value = std::to_string(made);
                const char *v[] = {value.c_str()};
                void *h = kind == 0   ? (void *)mexpo_counter_child(f, v, 1)
                          : kind == 1 ? (void *)mexpo_observer_child(f, v, 1)
                                      : (void *)mexpo_gauge_child(f, v, 1);
                if (h == nullptr) return false;
                if (kind == 0) mexpo_counter_release(static_cast<mexpo_counter_t *>(h));
                else if (kind == 1) mexpo_observer_release(static_cast<mexpo_observer_t *>(h));
                else mexpo_gauge_release(static_cast<mexpo_gauge_t *>(h));
                ++made;
                return true;
            },
            [&](bool ok, long k) {
                if (ok) {
                    // A success changes the output, so the reference is taken again. Created times
                    // are on, but the text format does not write them.
                    before = scrape(r.get());
                    return;
                }
                EXPECT_STREQ(mexpo_last_error(), messages::kOomChild) << kind << " " << k;
                // The count and the text are both checked: a child could be counted without being
                // written, or the reverse, if creation stopped midway.
                EXPECT_EQ(mexpo_family_child_count(f), static_cast<std::size_t>(made)) << k;
                EXPECT_EQ(scrape(r.get()), before) << k;
            });
        EXPECT_GT(made, 0);
        // Updates that need memory: a fractional amount, an exemplar.
        if (kind == 0) {
            const char *v[] = {"fraction"};
            mexpo_counter_t *c = mexpo_counter_child(f, v, 1);
            mexpo_label_t t[] = {{"trace", "1"}};
            mexpo_exemplar_t e = {t, 1, 1, 0};
            // The expected total, raised only when a call succeeds. The child is kept through the
            // whole sweep, so a 0.5 added by a failed call would show in each comparison after it.
            double value = 0;
            sweep([&] { return mexpo_counter_add_exemplar(c, 0.5, &e) == 0; },
                  [&](bool ok, long k) {
                      if (ok) {
                          value += 0.5;
                      } else {
                          // Two allocations can be the one that fails: storage for the exemplar,
                          // with its own message, and storage that reports the message of child
                          // creation.
                          EXPECT_TRUE(std::strcmp(mexpo_last_error(), messages::kOomExemplarStore) == 0 ||
                                      std::strcmp(mexpo_last_error(), messages::kOomChild) == 0)
                              << k << ": " << mexpo_last_error();
                      }
                      EXPECT_EQ(mexpo_counter_value(c), value) << k << ": added all or nothing";
                  });
            mexpo_counter_release(c);
        }
    }
}

TEST(MetricsAllocationFailure, Scrapes) {
    for (mexpo_format_t format : {MEXPO_FORMAT_TEXT, MEXPO_FORMAT_OPENMETRICS, MEXPO_FORMAT_PROTOBUF}) {
        Registry r = every_kind();
        // Children made since the last scrape: the scrape merges them.
        Desc s;
        s.name = "late_total";
        s.labels = {"k"};
        s.flags = MEXPO_FAMILY_CREATED;
        mexpo_family_t *f = counter_family(r.get(), s);
        mexpo_label_t trace[] = {{"trace", "x"}};
        mexpo_exemplar_t e = {trace, 1, 1, 0};
        // Made out of order, and one is removed again before the first scrape, so that scrape has
        // both additions and a removal to sort in while its allocations fail.
        for (const char *k : {"b", "a", "c"}) {
            const char *v[] = {k};
            mexpo_counter_t *c = mexpo_counter_child(f, v, 1);
            mexpo_counter_add_exemplar(c, 1, &e);
            mexpo_counter_release(c);
        }
        const char *gone[] = {"c"};
        mexpo_family_remove(f, gone, 1);
        // Created times change nothing between scrapes here: the expected
        // text is the first full scrape's.
        std::string expected;
        int failures = 0;
        bool first = true;
        sweep(
            [&] {
                // Creating the buffer is part of the call under test, so its own allocations fail
                // too. The buffer is not finished here, nor at the end of the test, so the
                // OpenMetrics texts compared have no EOF line on either side.
                testsupport::Buffer b(mexpo_buffer_create_format(0, format, 0));
                if (b == nullptr) return false;
                if (mexpo_registry_write(r.get(), b.get()) != 0) {
                    EXPECT_EQ(mexpo_buffer_len(b.get()), 0u) << "an empty buffer is left empty";
                    return false;
                }
                std::string got = testsupport::text(b.get());
                // Disarmed as soon as the text is read, so the injected failure cannot reach the
                // test's own strings in the comparison below.
                testsupport::disarm_allocation_failure();
                // The first run that succeeds sets the reference, and it has to do so after failed
                // ones: had a failed scrape lost a child for good, the search for late_total at
                // the end would find it missing.
                if (first) expected = got;
                first = false;
                EXPECT_EQ(got, expected);
                return true;
            },
            [&](bool ok, long k) {
                if (ok) return;
                ++failures;
                EXPECT_TRUE(is_oom_message(mexpo_last_error())) << k << ": " << mexpo_last_error();
            });
        EXPECT_GT(failures, 0);
        // Nothing lost: the registry writes what it held.
        testsupport::Buffer b(mexpo_buffer_create_format(0, format, 0));
        // One more write with nothing injected gives the same text, so the failures did no lasting
        // harm to the registry.
        ASSERT_EQ(mexpo_registry_write(r.get(), b.get()), 0);
        EXPECT_EQ(testsupport::text(b.get()), expected);
        if (format == MEXPO_FORMAT_TEXT) {
            // The children a and b stand in order, directly followed by the next family, which
            // leaves no room for the removed c.
            EXPECT_NE(expected.find("late_total{k=\"a\"} 1\nlate_total{k=\"b\"} 1\n# HELP latency"),
                      std::string::npos)
                << expected;
        }
    }
}

}  // namespace

namespace {

// ---- Native histograms ---------------------------------------------------------------

TEST(MetricsNative, NativeBucketsInProtobufTheirClassicFormElsewhere) {
    Registry r = make_registry();
    Desc s;
    s.name = "rpc_latency_seconds";
    s.labels = {"method"};
    mexpo_family_desc_t desc = s.c();
    mexpo_native_options_t options = MEXPO_NATIVE_OPTIONS_INIT;
    options.bucket_factor = 2;  // schema 0: powers of two
    mexpo_family_t *f = mexpo_register_native_histogram(r.get(), &desc, &options, nullptr, 0);
    ASSERT_NE(f, nullptr) << mexpo_last_error();
    const char *get[] = {"get"};
    mexpo_observer_t *o = mexpo_observer_child(f, get, 1);
    // 0.75 falls in the bucket from 0.5 to 1, 3.0 and 3.5 share the one from 2 to 4, -1.5 goes to
    // the negative bucket from -2 to -1, and 0.0 to the zero bucket. In the classic form that
    // makes the running counts 1, 2, 3 and 5, and +Inf repeats the 5.
    for (double v : {0.75, 3.0, 3.5, -1.5, 0.0}) ASSERT_EQ(mexpo_observe(o, v), 0) << v;
    EXPECT_EQ(mexpo_observe(o, NAN), -1);
    mexpo_label_t t[] = {{"trace", "1"}};
    mexpo_exemplar_t e = {t, 1, 1, 0};
    EXPECT_EQ(mexpo_observe_exemplar(o, 1, &e), -1) << "no place for exemplars";
    expect_failure(messages::kInvalidExemplar, "native exemplar");
    std::uint64_t count;
    double sum;
    ASSERT_EQ(mexpo_observer_read(o, &count, &sum), 0);
    // The refused NaN and the refused exemplar, which came with the value 1, are not in the count;
    // the sum is 0.75 + 3 + 3.5 - 1.5 = 5.75.
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(sum, 5.75);
    std::string pb = scrape(r.get(), MEXPO_FORMAT_PROTOBUF);
    // In schema 0, bucket index 0 ends at 1 and index 2 at 4. The first positive span covers index
    // 0, and the second skips one empty bucket, its offset, to reach index 2. Deltas hold the
    // change from the previous bucket, so counts of 1 and 2 are written as 1 and 1. The negative
    // span starts at index 1, whose far end is -2.
    EXPECT_EQ(testsupport::decode_protobuf(pb.data(), pb.size()),
              "name: \"rpc_latency_seconds\" type: HISTOGRAM metric { label { name: \"method\" value: \"get\" } "
              "histogram { sample_count: 5 sample_sum: 5.75 schema: 0 zero_threshold: 2.938735877055719e-39 "
              "zero_count: 1 negative_span { offset: 1 length: 1 } negative_delta: 1 "
              "positive_span { offset: 0 length: 1 } positive_span { offset: 1 length: 1 } "
              "positive_delta: 1 positive_delta: 1 } }\n");
    // Elsewhere: the populated buckets as classic ones (-2, -1 / 0 / 1, 4).
    EXPECT_EQ(scrape(r.get()),
              "# TYPE rpc_latency_seconds histogram\n"
              "rpc_latency_seconds_bucket{method=\"get\",le=\"-1\"} 1\n"
              "rpc_latency_seconds_bucket{method=\"get\",le=\"2.9387358770557e-39\"} 2\n"
              "rpc_latency_seconds_bucket{method=\"get\",le=\"1\"} 3\n"
              "rpc_latency_seconds_bucket{method=\"get\",le=\"4\"} 5\n"
              "rpc_latency_seconds_bucket{method=\"get\",le=\"+Inf\"} 5\n"
              "rpc_latency_seconds_sum{method=\"get\"} 5.75\n"
              "rpc_latency_seconds_count{method=\"get\"} 5\n");
    mexpo_observer_release(o);
}

TEST(MetricsNative, NativeAndClassicBucketsOfTheSameObservations) {
    Registry r = make_registry();
    Desc s;
    s.name = "request_seconds";
    mexpo_family_desc_t desc = s.c();
    // The options keep their defaults, which give schema 3 as checked below: eight buckets for
    // each doubling, so each bound is about 1.09 times the one before.
    mexpo_native_options_t options = MEXPO_NATIVE_OPTIONS_INIT;
    mexpo_family_t *f = mexpo_register_native_histogram(r.get(), &desc, &options, kBounds3, 3);
    ASSERT_NE(f, nullptr) << mexpo_last_error();
    mexpo_observer_t *o = mexpo_observer_child(f, nullptr, 0);
    mexpo_label_t t[] = {{"trace", "1"}};
    mexpo_exemplar_t e = {t, 1, 0.5, 0};
    for (double v : {0.05, 0.5, 2.0}) ASSERT_EQ(mexpo_observe(o, v), 0);
    // Passing classic bounds gives the histogram buckets that can hold exemplars, so this call
    // succeeds where the purely native histogram refused one. It also counts as a fourth
    // observation and brings the sum to 3.05.
    ASSERT_EQ(mexpo_observe_exemplar(o, 0.5, &e), 0);
    EXPECT_EQ(mexpo_observe(o, -1), -1) << "the classic bounds take no negative value";
    // Two scrapes supply the pointer and the size. Both temporary strings live until the end of
    // the statement, and the sizes agree because nothing is updated in between.
    std::string pb = testsupport::decode_protobuf(scrape(r.get(), MEXPO_FORMAT_PROTOBUF).data(),
                                                  scrape(r.get(), MEXPO_FORMAT_PROTOBUF).size());
    EXPECT_NE(pb.find("histogram { sample_count: 4 sample_sum: 3.05 bucket { cumulative_count: 1 upper_bound: 0.1 } "
                      "bucket { cumulative_count: 3 upper_bound: 1.0 } bucket { cumulative_count: 4 upper_bound: 10.0 }"),
              std::string::npos)
        << pb;
    // The native part is written beside the classic buckets in protobuf. OpenMetrics, checked
    // next, shows the classic ones with their exemplar.
    EXPECT_NE(pb.find("schema: 3"), std::string::npos) << pb;
    EXPECT_EQ(scrape(r.get(), MEXPO_FORMAT_OPENMETRICS),
              "# TYPE request_seconds histogram\n"
              "request_seconds_bucket{le=\"0.1\"} 1\n"
              "request_seconds_bucket{le=\"1.0\"} 3 # {trace=\"1\"} 0.5\n"
              "request_seconds_bucket{le=\"10.0\"} 4\n"
              "request_seconds_bucket{le=\"+Inf\"} 4\n"
              "request_seconds_sum 3.05\nrequest_seconds_count 4\n# EOF\n");
    mexpo_observer_release(o);
}

}  // namespace

namespace {

TEST(MetricsCollectors, DestroyHooksMayReleaseTheRegistrysHandles) {
    // A collector that observes a child of its registry, released by its
    // destroy hook when the registry is freed (before the children go).
    struct Own {
        mexpo_observer_t *durations;
        int collected = 0;
    };
    Registry r = make_registry();
    Desc s;
    s.name = "collect_seconds";
    mexpo_family_desc_t desc = s.c();
    // The collector owns this object once it is added, and its destroy hook deletes it. The handle
    // inside keeps a reference to a child of the same registry, so the hook has to run while the
    // child can still be released.
    auto *own = new Own{mexpo_observer_child(mexpo_register_histogram(r.get(), &desc, kBounds3, 3), nullptr, 0)};
    ASSERT_NE(own->durations, nullptr);
    ASSERT_EQ(mexpo_registry_add_collector(
                  r.get(),
                  [](mexpo_buffer_t *b, void *data) {
                      auto *o = static_cast<Own *>(data);
                      // Updates a metric of the registry that is being written at that moment. A
                      // write that held a lock this call needs while running its collectors would
                      // hang here.
                      mexpo_observe(o->durations, 0.5);
                      ++o->collected;
                      return mexpo_emit_gauge(b, "up", nullptr, nullptr, 1);
                  },
                  own,
                  [](void *data) {
                      auto *o = static_cast<Own *>(data);
                      mexpo_observer_release(o->durations);
                      delete o;
                  }),
              0);
    // The first scrape writes the histogram with a count of 0 and then runs the collector, which
    // observes 0.5. The second scrape therefore shows 1, and its own observation is not visible
    // yet.
    scrape(r.get());
    // The histogram was written before the collector ran: it shows the
    // first scrape's observation at the second.
    EXPECT_NE(scrape(r.get()).find("collect_seconds_count 1\n"), std::string::npos);
    // Read before the reset below, which deletes the object through the destroy hook; own must not
    // be used after that.
    EXPECT_EQ(own->collected, 2);
    r.reset();  // ASan: no use after free
}

}  // namespace
