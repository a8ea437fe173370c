/*
 * batch_push: a batch job that pushes its result to a Prometheus Pushgateway
 * when it ends, since no scrape may ever reach a program this short-lived.
 *
 *   ./batch_push --gateway http://127.0.0.1:9091 [--job NAME] [--instance NAME] FILE...
 *
 * The job's work here is counting the lines and bytes of the files given.
 * Its result replaces that of its last run (PUT) in the group
 * job=NAME (default "batch_push"), instance=NAME (default this host's name):
 * the records and bytes processed, the files that could not be read, how long
 * the run took, and when it ended (a value: the gateway refuses timestamps).
 * Prometheus scrapes the gateway with honor_labels: true to keep job and
 * instance as pushed. Exit status 0, or 1 with the reason on stderr; a run
 * whose push fails says what the gateway answered.
 */
#define _POSIX_C_SOURCE 200809L

#include <mexpo.h>
#include <mexpo_push.h>

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double seconds_since(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* The work: lines and bytes of one file. Returns 0, or -1 when unreadable. */
static int count_file(const char *path, double *lines, double *bytes) {
    char chunk[65536];
    size_t n;
    FILE *f = fopen(path, "rb");
    if (f == NULL) return -1;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        *bytes += (double)n;
        for (size_t i = 0; i < n; ++i) *lines += chunk[i] == '\n';
    }
    n = (size_t)ferror(f);
    fclose(f);
    return n != 0 ? -1 : 0;
}

static int usage(void) {
    fprintf(stderr, "usage: batch_push --gateway URL [--job NAME] [--instance NAME] FILE...\n");
    return 2;
}

int main(int argc, char **argv) {
    const char *gateway = NULL, *job = "batch_push", *instance = NULL;
    char host[256], detail[512];
    double lines = 0, bytes = 0, unreadable = 0;
    struct timespec start;
    mexpo_buffer_t *buf;
    int i, status = 0;

    for (i = 1; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (strcmp(argv[i], "--gateway") == 0) gateway = argv[i + 1];
        else if (strcmp(argv[i], "--job") == 0) job = argv[i + 1];
        else if (strcmp(argv[i], "--instance") == 0) instance = argv[i + 1];
        else return usage();
    }
    if (gateway == NULL || i >= argc) return usage();
    if (instance == NULL) {
        if (gethostname(host, sizeof host) != 0) snprintf(host, sizeof host, "unknown");
        host[sizeof host - 1] = '\0';
        instance = host;
    }

    clock_gettime(CLOCK_MONOTONIC, &start);
    for (; i < argc; ++i)
        if (count_file(argv[i], &lines, &bytes) != 0) {
            fprintf(stderr, "batch_push: cannot read %s\n", argv[i]);
            unreadable += 1;
        }

    buf = mexpo_buffer_create(2048);
    if (buf == NULL ||
        mexpo_emit_gauge(buf, "batch_records_processed", "Lines counted by the last run.", NULL, lines) != 0 ||
        mexpo_emit_gauge(buf, "batch_bytes_processed", "Bytes read by the last run.", NULL, bytes) != 0 ||
        mexpo_emit_gauge(buf, "batch_unreadable_files", "Files the last run could not read.", NULL,
                         unreadable) != 0 ||
        mexpo_emit_gauge(buf, "batch_duration_seconds", "How long the last run took.", NULL,
                         seconds_since(&start)) != 0 ||
        mexpo_emit_gauge(buf, "batch_last_run_unixtime", "When the last run ended, in seconds since 1970.",
                         NULL, (double)time(NULL)) != 0) {
        fprintf(stderr, "batch_push: %s\n", mexpo_last_error());
        mexpo_buffer_free(buf);
        return 1;
    }
    {
        const mexpo_label_t grouping[] = {{"instance", instance}};
        if (mexpo_push(buf, gateway, job, grouping, 1, MEXPO_PUSH_REPLACE, 10000, detail,
                       sizeof detail) != 0) {
            fprintf(stderr, "batch_push: %s: %s\n", mexpo_push_last_error(), detail);
            status = 1;
        }
    }
    mexpo_buffer_free(buf);
    return status != 0 ? 1 : unreadable > 0;
}
