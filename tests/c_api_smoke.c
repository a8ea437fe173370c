/* The public header used from strict C99, against the shared library. */
#include <mexpo.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void expect_text(const mexpo_buffer_t *buf, const char *expected, const char *what) {
    if (mexpo_buffer_len(buf) != strlen(expected) || strcmp(mexpo_buffer_data(buf), expected) != 0) {
        fprintf(stderr, "%s: got \"%s\"\n", what, mexpo_buffer_data(buf));
        ++failures;
    }
}

int main(void) {
    mexpo_buffer_t *buf = mexpo_buffer_create(0);
    if (buf == NULL || buf->cap != 64) return 1;
    if (mexpo_emit_gauge(buf, "node_load1", "Load average.", "{\"host\":\"a\"}", 0.25) != 0) ++failures;
    expect_text(buf, "# HELP node_load1 Load average.\n# TYPE node_load1 gauge\nnode_load1{host=\"a\"} 0.25\n",
                "gauge");
    mexpo_buffer_reset(buf);
    if (mexpo_emit_sample(buf, "m", "{\"b\":\"x\",\"a\":2}", 1.5, (int64_t)1700000000000) != 0) ++failures;
    expect_text(buf, "m{a=\"2\",b=\"x\"} 1.5 1700000000000\n", "sample");
    if (mexpo_emit_sample(buf, "m", "{\"a\":1,\"a\":2}", 1, 0) != -1 ||
        strcmp(mexpo_last_error(), "duplicate label name in JSON") != 0)
        ++failures;
    if (mexpo_emit_type(buf, "m", (mexpo_metric_type_t)42) != 0) ++failures;
    if (strcmp(mexpo_version(), MEXPO_VERSION_STRING) != 0) ++failures;
    mexpo_buffer_free(buf);
    if (failures == 0) printf("c api: ok\n");
    return failures == 0 ? 0 : 1;
}
