/* mexpo_metrics.h compiled as strict C99 against the shared library: a
 * registry with one family of each kind, written in the text format. */
#include <stdio.h>
#include <string.h>

#include "mexpo_metrics.h"

/* Returns 1 so that main can report and exit in one statement. */
static int fail(const char *what) {
    fprintf(stderr, "registry_c_smoke: %s: %s\n", what, mexpo_last_error());
    return 1;
}

int main(void) {
    const char *names[] = {"code"};
    const char *ok[] = {"200"};
    /* The counter reads 2 from one inc and one add of 1. The observation 0.5 is within the bound
       1, and buckets are cumulative, so it shows under both le="1" and le="+Inf", though bounds
       lists only the first. */
    const char *expected =
        "# TYPE c_total counter\nc_total{code=\"200\"} 2\n# TYPE g gauge\ng 1.5\n"
        "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 1\nh_sum 0.5\nh_count 1\n";
    const double bounds[] = {1};
    mexpo_family_desc_t desc = MEXPO_FAMILY_DESC_INIT;
    mexpo_registry_t *r = mexpo_registry_create();
    mexpo_family_t *c, *g, *h;
    mexpo_counter_t *counter;
    mexpo_gauge_t *gauge;
    mexpo_observer_t *observer;
    mexpo_buffer_t *b;
    int rc;
    if (r == NULL) return fail("registry");
    desc.name = "c_total";
    desc.label_names = names;
    desc.label_count = 1;
    if ((c = mexpo_register_counter(r, &desc)) == NULL) return fail("counter family");
    /* The initializer macro needs the cast to form a C99 compound literal, as a plain assignment
       takes no brace list. Starting afresh drops the label names of c_total; h then reuses the
       descriptor with just the name changed, since it has no labels either. */
    desc = (mexpo_family_desc_t)MEXPO_FAMILY_DESC_INIT;
    desc.name = "g";
    if ((g = mexpo_register_gauge(r, &desc)) == NULL) return fail("gauge family");
    desc.name = "h";
    if ((h = mexpo_register_histogram(r, &desc, bounds, 1)) == NULL) return fail("histogram family");
    /* One value per label name of the family; the two families without labels take NULL and 0. */
    counter = mexpo_counter_child(c, ok, 1);
    gauge = mexpo_gauge_child(g, NULL, 0);
    observer = mexpo_observer_child(h, NULL, 0);
    if (counter == NULL || gauge == NULL || observer == NULL) return fail("children");
    mexpo_counter_inc(counter);
    mexpo_counter_add_int(counter, 1);
    mexpo_gauge_set(gauge, 1.5);
    mexpo_observe(observer, 0.5);
    b = mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0);
    if (b == NULL || mexpo_registry_write(r, b) != 0) return fail("write");
    /* A mismatch makes the exit status 1. The written text is printed before the buffer that holds
       it is freed. */
    rc = strcmp(mexpo_buffer_data(b), expected) != 0;
    if (rc) fprintf(stderr, "registry_c_smoke: wrote\n%s", mexpo_buffer_data(b));
    mexpo_buffer_free(b);
    mexpo_counter_release(counter);
    mexpo_gauge_release(gauge);
    mexpo_observer_release(observer);
    mexpo_registry_free(r);
    return rc;
}
