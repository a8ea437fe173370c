// This process's metrics, read from /proc at each scrape: one collected
// family each, so that they take their places in name order.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "metrics/registry.h"

namespace mexpo::metrics {

namespace {

// The fields of /proc/self/stat this needs.
struct ProcStat {
    // Both times come from the kernel in clock ticks and are stored here already divided into
    // seconds.
    double cpu_seconds;
    double start_seconds;  // since boot
    double virtual_bytes;
    double resident_bytes;
};

// All or nothing: *out is written only once every field has parsed and both sysconf values are
// positive, so after false the caller's struct is still uninitialised and must not be read.
bool read_stat(ProcStat *out) {
    char text[1024];
    FILE *f = std::fopen("/proc/self/stat", "r");
    if (f == nullptr) return false;
    // One byte is kept back, so that the terminator at text[n] fits even when the read fills the
    // rest.
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // The command name may hold spaces and parentheses: fields start after
    // the last ')'.
    const char *p = std::strrchr(text, ')');
    if (p == nullptr) return false;
    unsigned long long utime, stime, start, vsize;
    long long rss;
    // p + 2 steps over the ')' and the space after it, to the state letter that %*c skips. Starred
    // conversions store nothing and are not counted, so a full match returns 5 however many fields
    // are passed over.
    if (std::sscanf(p + 2,
                    "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d %llu %llu %lld",
                    &utime, &stime, &start, &vsize, &rss) != 5)
        return false;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    // sysconf reports failure as -1, which would otherwise turn the readings negative.
    if (!(ticks > 0) || !(page > 0)) return false;
    // With 100 ticks a second, 250 user and 50 system ticks give 3.0 seconds.
    out->cpu_seconds = static_cast<double>(utime + stime) / ticks;
    out->start_seconds = static_cast<double>(start) / ticks;
    out->virtual_bytes = static_cast<double>(vsize);
    // The kernel counts resident memory in pages but virtual memory in bytes: 1000 pages of 4096
    // bytes give 4096000.
    out->resident_bytes = static_cast<double>(rss) * page;
    return true;
}

// The "btime" line of /proc/stat: boot time in seconds since the epoch.
bool read_boot_time(double *out) {
    // fgets hands out a longer line in pieces; each piece is tested on its own, so long lines
    // before "btime" only cost extra turns of the loop.
    char line[256];
    FILE *f = std::fopen("/proc/stat", "r");
    if (f == nullptr) return false;
    bool found = false;
    // Zero, because *out is written even when no line matched; callers go by the return value.
    long long seconds = 0;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) found = std::sscanf(line, "btime %lld", &seconds) == 1;
    std::fclose(f);
    *out = static_cast<double>(seconds);
    return found;
}

// The values are indexes into kMetrics and double as each family's user data, so an enumerator and
// its row must stay at the same position.
enum Which { kCpu, kResident, kVirtual, kOpenFds, kMaxFds, kStartTime };

struct ProcessMetric {
    const char *name;
    const char *help;
    mexpo_metric_type_t type;
    // Null for a count without a unit.
    const char *unit;
};

const ProcessMetric kMetrics[] = {
    {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MEXPO_METRIC_COUNTER,
     "seconds"},
    {"process_resident_memory_bytes", "Resident memory size in bytes.", MEXPO_METRIC_GAUGE, "bytes"},
    {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MEXPO_METRIC_GAUGE, "bytes"},
    {"process_open_fds", "Number of open file descriptors.", MEXPO_METRIC_GAUGE, nullptr},
    {"process_max_fds", "Maximum number of open file descriptors.", MEXPO_METRIC_GAUGE, nullptr},
    {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MEXPO_METRIC_GAUGE,
     "seconds"},
};

// The descriptor metrics are answered first, without touching /proc/self/stat; the other four
// share one parser for it. Each call reads afresh, so the values of one scrape are taken at
// slightly different moments.
bool read_value(Which which, double *value) {
    switch (which) {
        case kOpenFds: {
            DIR *d = opendir("/proc/self/fd");
            if (d == nullptr) return false;
            // Names starting with '.' are the directory's own entries. With 0, 1 and 2 open, the
            // listing also shows the descriptor opendir took, so n ends at 4 and 3 is reported.
            long n = 0;
            while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.';
            closedir(d);
            *value = static_cast<double>(n - 1);  // less the directory's own descriptor
            return true;
        }
        case kMaxFds: {
            // rlim_cur is the soft limit, the one in force for the process; no limit is reported
            // as infinity, not as the large integer that encodes it.
            struct rlimit limit;
            if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
            *value = limit.rlim_cur == RLIM_INFINITY ? INFINITY : static_cast<double>(limit.rlim_cur);
            return true;
        }
        default: break;
    }
    ProcStat stat;
    if (!read_stat(&stat)) return false;
    switch (which) {
        case kCpu: *value = stat.cpu_seconds; return true;
        case kResident: *value = stat.resident_bytes; return true;
        case kVirtual: *value = stat.virtual_bytes; return true;
        // The start time is counted from boot, so it needs the boot time added: 1700000000 + 12.5
        // gives 1700000012.5.
        case kStartTime: {
            double boot;
            if (!read_boot_time(&boot)) return false;
            *value = boot + stat.start_seconds;
            return true;
        }
        default: return false;
    }
}

// The user data is the metric's index; a value /proc cannot give is left
// out.
int collect(mexpo_buffer_t *buffer, void *user_data) {
    // The pointer is a number in disguise, made by the matching cast in register_process_metrics,
    // and must not be dereferenced.
    const auto which = static_cast<Which>(reinterpret_cast<std::uintptr_t>(user_data));
    double value;
    if (!read_value(which, &value)) return 0;
    return mexpo_emit_sample_labels(buffer, kMetrics[which].name, nullptr, 0, value, 0);
}

}  // namespace

// Stops at the first failure, and the families registered before it stay in the registry. The
// destroy hook is null because the user data is an index with nothing to free.
Status register_process_metrics(Registry *r) {
    for (std::size_t i = 0; i < sizeof kMetrics / sizeof kMetrics[0]; ++i) {
        mexpo_family_desc_t desc = MEXPO_FAMILY_DESC_INIT;
        desc.name = kMetrics[i].name;
        desc.help = kMetrics[i].help;
        desc.unit = kMetrics[i].unit;
        Status failure;
        if (register_family(r, Kind::collected, kMetrics[i].type, &desc, nullptr, 0, nullptr, collect,
                            reinterpret_cast<void *>(static_cast<std::uintptr_t>(i)), nullptr, &failure) == nullptr)
            return failure;
    }
    return {};
}

}  // namespace mexpo::metrics
