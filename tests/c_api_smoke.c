/* The public header used from strict C99, against the shared library. */
#include <mexpo.h>

#include <stdio.h>
#include <string.h>

/* Drives the C interface end to end through one buffer: a group of calls appends lines,
   expect_text compares the whole accumulated text with a literal, and a reset clears the buffer
   for the next group. Mismatches add to a shared count instead of stopping the run, so later
   groups are still tried, and the count decides the exit status at the end. */
static int failures = 0;

static void expect_text(const mexpo_buffer_t *buf, const char *expected, const char *what) {
    /* The length is compared too because strcmp stops at the first NUL, so a recorded length that
       disagrees with the terminated text would otherwise pass. */
    if (mexpo_buffer_len(buf) != strlen(expected) || strcmp(mexpo_buffer_data(buf), expected) != 0) {
        fprintf(stderr, "%s: got \"%s\"\n", what, mexpo_buffer_data(buf));
        ++failures;
    }
}

int main(void) {
    mexpo_buffer_t *buf = mexpo_buffer_create(0);
    /* A requested capacity of 0 must give 64 bytes. Without a buffer nothing below can run, hence
       the direct return. */
    if (buf == NULL || buf->cap != 64) return 1;
    if (mexpo_emit_gauge(buf, "node_load1", "Load average.", "{\"host\":\"a\"}", 0.25) != 0) ++failures;
    expect_text(buf, "# HELP node_load1 Load average.\n# TYPE node_load1 gauge\nnode_load1{host=\"a\"} 0.25\n",
                "gauge");
    mexpo_buffer_reset(buf);
    if (mexpo_emit_sample(buf, "m", "{\"b\":\"x\",\"a\":2}", 1.5, (int64_t)1700000000000) != 0) ++failures;
    expect_text(buf, "m{a=\"2\",b=\"x\"} 1.5 1700000000000\n", "sample");
    /* The left operand of || runs first, so the message is read straight after the call that set
       it. */
    if (mexpo_emit_sample(buf, "m", "{\"a\":1,\"a\":2}", 1, 0) != -1 ||
        strcmp(mexpo_last_error(), "duplicate label name in JSON") != 0)
        ++failures;
    mexpo_buffer_reset(buf);
    {
        /* At run time the path holds a single backslash, which the output must double. The NULL
           value is written as dev="". */
        const mexpo_label_t labels[] = {{"path", "C:\\new"}, {"dev", NULL}};
        const double bounds[] = {0.5, 1};
        const uint64_t counts[] = {1, 2};
        /* Counts are cumulative: 1 up to 0.5, 2 up to 1. The total 3 supplies both the +Inf bucket
           and h_count. */
        const mexpo_histogram_t histogram = {bounds, counts, 2, 3, 2.5};
        const double ranks[] = {0.5};
        const double values[] = {0.25};
        const mexpo_summary_t summary = {ranks, values, 1, 3, 2.5};
        /* The chain stops at the first failing call, after which the text comparison fails as
           well. */
        if (mexpo_emit_sample_labels(buf, "s", labels, 2, 1, 0) != 0 ||
            mexpo_emit_gauge_labels(buf, "g", NULL, labels, 1, 2) != 0 ||
            mexpo_emit_counter_labels(buf, "c", "", NULL, 0, 3) != 0 ||
            mexpo_emit_histogram(buf, "h", NULL, &histogram) != 0 ||
            mexpo_emit_histogram_labels(buf, "h", labels + 1, 1, &histogram) != 0 ||
            mexpo_emit_summary(buf, "q", "{\"a\":1}", &summary) != 0 ||
            mexpo_emit_summary_labels(buf, "q", NULL, 0, &summary) != 0)
            ++failures;
        expect_text(buf,
                    "s{dev=\"\",path=\"C:\\\\new\"} 1\n# TYPE g gauge\ng{path=\"C:\\\\new\"} 2\n"
                    "# TYPE c counter\nc 3\n"
                    "h_bucket{le=\"0.5\"} 1\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 3\nh_sum 2.5\nh_count 3\n"
                    "h_bucket{dev=\"\",le=\"0.5\"} 1\nh_bucket{dev=\"\",le=\"1\"} 2\n"
                    "h_bucket{dev=\"\",le=\"+Inf\"} 3\nh_sum{dev=\"\"} 2.5\nh_count{dev=\"\"} 3\n"
                    "q{a=\"1\",quantile=\"0.5\"} 0.25\nq_sum{a=\"1\"} 2.5\nq_count{a=\"1\"} 3\n"
                    "q{quantile=\"0.5\"} 0.25\nq_sum 2.5\nq_count 3\n",
                    "pairs, histograms, summaries");
        /* NULL labels are accepted above with a count of 0; with a count of 1 they must be
           refused. */
        if (mexpo_emit_sample_labels(buf, "s", NULL, 1, 1, 0) != -1 ||
            strcmp(mexpo_last_error(), "null label array") != 0)
            ++failures;
    }
    mexpo_buffer_reset(buf);
    {
        const mexpo_label_t labels[] = {{"mode", "idle"}, {"cpu", "0"}};
        mexpo_series_t *idle = mexpo_series_create("cpu_seconds_total", labels, 2);
        mexpo_series_t *load = mexpo_series_create_json("load1", "{\"host\":\"a\"}");
        /* Both handles are tested before use. Labels are sorted by name, so cpu precedes mode. */
        if (idle == NULL || load == NULL || mexpo_emit_series(buf, idle, 12.5, 0) != 0 ||
            mexpo_emit_series(buf, load, 0.25, (int64_t)1700000000000) != 0 ||
            strcmp(mexpo_series_text(idle), "cpu_seconds_total{cpu=\"0\",mode=\"idle\"}") != 0)
            ++failures;
        expect_text(buf, "cpu_seconds_total{cpu=\"0\",mode=\"idle\"} 12.5\nload1{host=\"a\"} 0.25 1700000000000\n",
                    "prepared series");
        if (mexpo_emit_series(buf, NULL, 1, 0) != -1 || strcmp(mexpo_last_error(), "null series pointer") != 0 ||
            mexpo_series_create("9", NULL, 0) != NULL || strcmp(mexpo_last_error(), "invalid metric name") != 0)
            ++failures;
        mexpo_series_free(idle);
        mexpo_series_free(load);
    }
    /* A value outside the enumeration must still succeed; the text written for it is not compared. */
    if (mexpo_emit_type(buf, "m", (mexpo_metric_type_t)42) != 0) ++failures;
    if (mexpo_content_type((mexpo_format_t)3) != NULL || mexpo_content_type((mexpo_format_t)-1) != NULL ||
        strcmp(mexpo_content_type(MEXPO_FORMAT_PROTOBUF), MEXPO_CONTENT_TYPE_PROTOBUF) != 0 ||
        strcmp(mexpo_content_type(MEXPO_FORMAT_OPENMETRICS), MEXPO_CONTENT_TYPE_OPENMETRICS) != 0 ||
        mexpo_negotiate("application/openmetrics-text") != MEXPO_FORMAT_OPENMETRICS)
        ++failures;
    /* Compares the loaded library with the header this program was built with. */
    if (strcmp(mexpo_version(), MEXPO_VERSION_STRING) != 0) ++failures;
    mexpo_buffer_free(buf);
    if (failures == 0) printf("c api: ok\n");
    return failures == 0 ? 0 : 1;
}
