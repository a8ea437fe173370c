// OpenMetrics texts that the strict parser refuses must not be written:
// cases found by replaying fuzz_expositions' corpus through
// tests/openmetrics/check_openmetrics.py. Each sequence ends with a call an
// OpenMetrics buffer must refuse, leaving its text as it was:
// - a name that an earlier family's type already holds, or a family whose
//   type would hold a name an earlier family has (the parser: "Clashing
//   name"): the names of a family are its own and its type's suffixed ones;
// - a UNIT its family's name does not end in, a counter's "_total" left
//   aside only for a counter ("Unit does not match metric name");
// - a UNIT on an info or stateset family, in whichever order the two lines
//   come ("Units not allowed for this metric type");
// - a label value that is not UTF-8;
// - a counter named just "_total" (an info "_info"), whose family would be
//   written without a name ("Invalid metric name").
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "messages.h"
#include "mexpo.h"
#include "support.h"

using testsupport::text;

namespace {

using Call = std::function<int(mexpo_buffer_t *)>;

Call help(const char *name) {
    return [name](mexpo_buffer_t *b) { return mexpo_emit_help(b, name, "h"); };
}
Call type(const char *name, mexpo_metric_type_t t) {
    return [name, t](mexpo_buffer_t *b) { return mexpo_emit_type(b, name, t); };
}
Call unit(const char *name, const char *u) {
    return [name, u](mexpo_buffer_t *b) { return mexpo_emit_unit(b, name, u); };
}
Call sample(const char *name, const char *label_value = "v") {
    return [name, label_value](mexpo_buffer_t *b) {
        mexpo_label_t label = {"x", label_value};
        return mexpo_emit_sample_labels(b, name, &label, 1, 1, 0);
    };
}
Call counter(const char *name, const char *help) {
    return [name, help](mexpo_buffer_t *b) { return mexpo_emit_counter(b, name, help, nullptr, 1); };
}
Call counter_exemplar(const char *name) {
    return [name](mexpo_buffer_t *b) { return mexpo_emit_counter_exemplar(b, name, nullptr, 0, 1, 0, nullptr); };
}
Call histogram(const char *name) {
    return [name](mexpo_buffer_t *b) {
        static const double bounds[] = {1};
        static const std::uint64_t counts[] = {1};
        mexpo_histogram_t h = {bounds, counts, 1, 2, 3};
        return mexpo_emit_histogram_labels(b, name, nullptr, 0, &h);
    };
}

struct Case {
    const char *what;
    std::vector<Call> accepted;
    Call refused;
    const char *message;
};

const Case kCases[] = {
    // Names an earlier family's type holds.
    {"counter a, then a gauge a_total", {type("a", MEXPO_METRIC_COUNTER), sample("a")},
     type("a_total", MEXPO_METRIC_GAUGE), messages::kFamilyAlreadyWritten},
    {"counter b, then HELP b_created", {type("b", MEXPO_METRIC_COUNTER)}, help("b_created"),
     messages::kFamilyAlreadyWritten},
    {"summary a, then counter a_sum", {type("a", MEXPO_METRIC_SUMMARY)}, type("a_sum", MEXPO_METRIC_COUNTER),
     messages::kFamilyAlreadyWritten},
    {"histogram h, then a sample h_created of its own family", {histogram("h"), type("g", MEXPO_METRIC_GAUGE)},
     sample("h_created"), messages::kFamilyAlreadyWritten},
    // A family whose type would hold an earlier family's name.
    {"histogram a_total, then counter a", {histogram("a_total")}, type("a", MEXPO_METRIC_COUNTER),
     messages::kFamilyAlreadyWritten},
    {"summary a_seconds_bucket, then histogram a_seconds",
     {type("a_seconds_bucket", MEXPO_METRIC_SUMMARY)}, type("a_seconds", MEXPO_METRIC_HISTOGRAM),
     messages::kFamilyAlreadyWritten},
    {"gauge x_info, then info x", {type("x_info", MEXPO_METRIC_GAUGE), sample("x_info")},
     type("x", MEXPO_METRIC_INFO), messages::kFamilyAlreadyWritten},
    // Units.
    {"unit total on a name without _total", {}, unit("c_bytes", "total"), messages::kInvalidUnit},
    {"unit total on counter a", {type("a", MEXPO_METRIC_COUNTER)}, unit("a", "total"), messages::kInvalidUnit},
    {"unit total on counter a named a_total", {type("a", MEXPO_METRIC_COUNTER)}, unit("a_total", "total"),
     messages::kInvalidUnit},
    {"unit total on c_bytes after a counter", {type("a_total", MEXPO_METRIC_COUNTER), sample("a_total")},
     unit("c_bytes", "total"), messages::kInvalidUnit},
    {"unit bytes on c_bytes_total, no counter", {}, unit("c_bytes_total", "bytes"), messages::kInvalidUnit},
    {"unit bytes on c_bytes_total, a gauge", {type("c_bytes_total", MEXPO_METRIC_GAUGE)},
     unit("c_bytes_total", "bytes"), messages::kInvalidUnit},
    {"info after its unit", {unit("b_total", "total")}, type("b_total", MEXPO_METRIC_INFO),
     messages::kMetadataOutOfPlace},
    {"stateset after its unit", {unit("s_seconds", "seconds")}, type("s_seconds", MEXPO_METRIC_STATESET),
     messages::kMetadataOutOfPlace},
    // Names that are only the suffix the family's name leaves out.
    {"TYPE _total counter", {}, type("_total", MEXPO_METRIC_COUNTER), messages::kInvalidNameType},
    {"TYPE _info info", {}, type("_info", MEXPO_METRIC_INFO), messages::kInvalidNameType},
    {"HELP _total, then TYPE _total counter", {help("_total")}, type("_total", MEXPO_METRIC_COUNTER),
     messages::kInvalidNameType},
    {"counter _total with help", {type("g", MEXPO_METRIC_GAUGE)}, counter("_total", "h"),
     messages::kInvalidNameHelp},
    {"counter _total without help", {}, counter("_total", nullptr), messages::kInvalidNameType},
    {"counter _total with an exemplar call", {}, counter_exemplar("_total"), messages::kInvalidName},
    // UTF-8.
    {"a surrogate in a label value", {type("g", MEXPO_METRIC_GAUGE)}, sample("g", "\xed\xa0\x80"),
     messages::kLabelValueNotUtf8},
    {"Latin-1 in a label value", {type("g", MEXPO_METRIC_GAUGE)}, sample("g", "caf\xe9"),
     messages::kLabelValueNotUtf8},
};

}  // namespace

TEST(OpenMetricsNames, RefusedWhereTheParserWouldRefuse) {
    for (const Case &c : kCases) {
        mexpo_buffer_t *b = mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, 0);
        ASSERT_NE(b, nullptr);
        for (const Call &call : c.accepted) {
            ASSERT_EQ(call(b), 0) << c.what << ": " << mexpo_buffer_last_error(b);
        }
        const std::string before = text(b);
        EXPECT_EQ(c.refused(b), -1) << c.what << "; wrote:\n" << text(b);
        EXPECT_STREQ(mexpo_buffer_last_error(b), c.message) << c.what;
        EXPECT_EQ(text(b), before) << c.what;
        mexpo_buffer_free(b);
    }
}

// A name that is only "_total" or "_info" names a family of its own in the
// text format and in protobuf buffers, which keep a counter's name whole.
TEST(OpenMetricsNames, SuffixNamesAreFamiliesInTheOtherFormats) {
    for (mexpo_format_t format : {MEXPO_FORMAT_TEXT, MEXPO_FORMAT_PROTOBUF}) {
        mexpo_buffer_t *b = mexpo_buffer_create_format(0, format, 0);
        EXPECT_EQ(mexpo_emit_counter(b, "_total", "h", nullptr, 1), 0) << mexpo_buffer_last_error(b);
        EXPECT_EQ(mexpo_emit_type(b, "_info", MEXPO_METRIC_INFO), 0) << mexpo_buffer_last_error(b);
        EXPECT_EQ(mexpo_emit_counter_exemplar(b, "x_total", nullptr, 0, 1, 0, nullptr), 0);
        if (format == MEXPO_FORMAT_TEXT) {
            EXPECT_EQ(text(b), "# HELP _total h\n# TYPE _total counter\n_total 1\n# TYPE _info gauge\n"
                               "# TYPE x_total counter\nx_total 1\n");
        } else {
            EXPECT_EQ(testsupport::decode_protobuf(b),
                      "name: \"_total\" help: \"h\" type: COUNTER metric { counter { value: 1.0 } }\n"
                      "name: \"_info\" type: GAUGE\n"
                      "name: \"x_total\" type: COUNTER metric { counter { value: 1.0 } }\n");
        }
        mexpo_buffer_free(b);
    }
}

// The same names are fine one family each, in buffers of their own.
TEST(OpenMetricsNames, EachFamilyAloneIsAccepted) {
    for (const Case &c : kCases) {
        if (c.message != messages::kFamilyAlreadyWritten) continue;
        mexpo_buffer_t *b = mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, 0);
        EXPECT_EQ(c.refused(b), 0) << c.what << ": " << mexpo_buffer_last_error(b);
        mexpo_buffer_free(b);
    }
}
