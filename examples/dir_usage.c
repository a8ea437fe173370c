/*
 * dir_usage: a cron-style job that measures directory trees and leaves the
 * result for node_exporter's textfile collector to serve.
 *
 *   ./dir_usage --output /var/lib/prometheus/node-exporter/dir_usage.prom /var/backups /srv
 *
 * For each directory: the regular files below it and their bytes (symbolic
 * links are not followed). Also when this run ended, as a value: a textfile
 * must not hold timestamps (the collector would skip the whole file), and the
 * collector adds node_textfile_mtime_seconds for the file anyway. The file is
 * replaced whole, so a scrape never sees half of it; a run that fails leaves
 * the last good file in place. Exit status 0, or 1 with the reason on stderr.
 */
#define _XOPEN_SOURCE 700

#include <mexpo.h>

#include <errno.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

/* What nftw's callback adds up for the tree being walked. */
static uint64_t tree_files, tree_bytes;

static int count_file(const char *path, const struct stat *st, int kind, struct FTW *walk) {
    (void)path;
    (void)walk;
    if (kind == FTW_F && S_ISREG(st->st_mode)) {
        ++tree_files;
        tree_bytes += (uint64_t)st->st_size;
    }
    return 0;
}

static int usage(void) {
    fprintf(stderr, "usage: dir_usage --output FILE.prom DIR...\n");
    return 2;
}

int main(int argc, char **argv) {
    const char *output = NULL;
    mexpo_buffer_t *buf;
    int first_dir = 1, status = 0;
    if (argc >= 3 && strcmp(argv[1], "--output") == 0) {
        output = argv[2];
        first_dir = 3;
    }
    if (output == NULL || first_dir >= argc) return usage();

    buf = mexpo_buffer_create(4096);
    if (buf == NULL ||
        mexpo_emit_help(buf, "dir_usage_files", "Regular files below the directory.") != 0 ||
        mexpo_emit_type(buf, "dir_usage_files", MEXPO_METRIC_GAUGE) != 0) {
        fprintf(stderr, "dir_usage: %s\n", mexpo_last_error());
        mexpo_buffer_free(buf);
        return 1;
    }
    /* One family at a time: the files of every tree, then their bytes. */
    {
        uint64_t bytes[64];
        int trees = argc - first_dir;
        if (trees > 64) {
            fprintf(stderr, "dir_usage: at most 64 directories\n");
            mexpo_buffer_free(buf);
            return 2;
        }
        for (int i = 0; i < trees && status == 0; ++i) {
            mexpo_label_t label = {"path", argv[first_dir + i]};
            tree_files = tree_bytes = 0;
            if (nftw(argv[first_dir + i], count_file, 32, FTW_PHYS) != 0) {
                fprintf(stderr, "dir_usage: %s: %s\n", argv[first_dir + i], strerror(errno));
                status = 1;
            } else if (mexpo_emit_sample_labels(buf, "dir_usage_files", &label, 1,
                                                (double)tree_files, 0) != 0) {
                fprintf(stderr, "dir_usage: %s\n", mexpo_last_error());
                status = 1;
            }
            bytes[i] = tree_bytes;
        }
        if (status == 0 &&
            (mexpo_emit_help(buf, "dir_usage_bytes", "Bytes of the regular files below the directory.") != 0 ||
             mexpo_emit_type(buf, "dir_usage_bytes", MEXPO_METRIC_GAUGE) != 0)) {
            fprintf(stderr, "dir_usage: %s\n", mexpo_last_error());
            status = 1;
        }
        for (int i = 0; i < trees && status == 0; ++i) {
            mexpo_label_t label = {"path", argv[first_dir + i]};
            if (mexpo_emit_sample_labels(buf, "dir_usage_bytes", &label, 1, (double)bytes[i], 0) != 0) {
                fprintf(stderr, "dir_usage: %s\n", mexpo_last_error());
                status = 1;
            }
        }
    }
    if (status == 0 &&
        mexpo_emit_gauge(buf, "dir_usage_last_run_unixtime", "When this run ended, in seconds since 1970.",
                         NULL, (double)time(NULL)) != 0) {
        fprintf(stderr, "dir_usage: %s\n", mexpo_last_error());
        status = 1;
    }
    if (status == 0 && mexpo_write_textfile(buf, output) != 0) {
        int why = errno; /* set when the write itself failed */
        fprintf(stderr, "dir_usage: %s: %s (%s)\n", output, mexpo_last_error(), strerror(why));
        status = 1;
    }
    mexpo_buffer_free(buf);
    return status;
}
