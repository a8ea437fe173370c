// The textfile writer. node_exporter's textfile collector reads every *.prom
// file of its directory at each scrape; a file caught half written serves a
// subset of its series with no error, and rename() is the only step that
// swaps a whole file for another whole file. So the text goes to a temporary
// file in the same directory (rename across filesystems fails), whose name
// never ends in ".prom" (the collector would read it), and is renamed over
// the target once it is complete and on disk.
#include "delivery/textfile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "delivery/text_checks.h"
#include "core/error.h"

namespace mexpo {

namespace {

// The longest part of the target's name that the temporary name repeats;
// the rest keeps the whole temporary name within NAME_MAX.
constexpr std::size_t kNameKept = 200;

// Leaves errno as it found it: the look at the path is no step of the
// write, and a path it cannot look at is not refused for that.
bool path_is_acceptable(const char *path) {
    if (path == nullptr || path[0] == '\0') return false;
    if (path[std::strlen(path) - 1] == '/') return false;
    const int saved = errno;
    struct stat st;
    // A path that cannot be looked at (missing parent, no permission) is left
    // to the write, which then fails with the system's reason.
    const bool directory = stat(path, &st) == 0 && S_ISDIR(st.st_mode);
    errno = saved;
    return !directory;
}

// 64 bits that differ between calls, threads and processes: enough to make
// a clash with another writer's temporary name rare; O_EXCL settles the rest.
std::uint64_t temp_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t x = counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15u;
    x ^= static_cast<std::uint64_t>(getpid()) << 32;
    x ^= static_cast<std::uint64_t>(now.tv_sec) * 1000000007u + static_cast<std::uint64_t>(now.tv_nsec);
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9u;
    return x ^ (x >> 29);
}

int sync_fd(int fd) {
    int rc;
    do rc = fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// Removes the temporary file, keeping errno as the failing call left it.
void discard(int fd, const char *temp) {
    int saved = errno;
    if (fd >= 0) close(fd);
    unlink(temp);
    errno = saved;
}

ssize_t system_write(int fd, const void *bytes, std::size_t n) { return ::write(fd, bytes, n); }

}  // namespace

int write_all(int fd, const char *bytes, std::size_t n, write_function write_fn) noexcept {
    while (n > 0) {
        ssize_t written = write_fn(fd, bytes, n);
        if (written < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (written == 0) {  // no progress and no reason: give the usual one
            errno = EIO;
            return -1;
        }
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
    return 0;
}

Status write_textfile(const char *text, std::size_t len, const char *path) noexcept {
    if (!path_is_acceptable(path)) return msg::kTextfilePath;
    if (text_has_timestamp(text, len)) return msg::kTextfileTimestamps;

    // <dir>/.<name>.<16 hex digits>.tmp: hidden, and never "*.prom".
    const std::size_t path_len = std::strlen(path);
    if (path_len >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return msg::kTextfileWrite;
    }
    const char *slash = std::strrchr(path, '/');
    const std::size_t dir_len = slash != nullptr ? static_cast<std::size_t>(slash - path) + 1 : 0;
    std::size_t name_len = path_len - dir_len;
    if (name_len > kNameKept) name_len = kNameKept;
    char temp[PATH_MAX + 32];
    char dir[PATH_MAX];
    std::memcpy(temp, path, dir_len);
    temp[dir_len] = '.';
    std::memcpy(temp + dir_len + 1, path + dir_len, name_len);
    char *suffix = temp + dir_len + 1 + name_len;
    if (dir_len > 0) {
        std::memcpy(dir, path, dir_len);
        dir[dir_len] = '\0';
    } else {
        std::memcpy(dir, ".", 2);
    }

    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        static const char hex[] = "0123456789abcdef";
        std::uint64_t bits = temp_suffix();
        suffix[0] = '.';
        for (int i = 0; i < 16; ++i) suffix[1 + i] = hex[(bits >> (4 * i)) & 15];
        std::memcpy(suffix + 17, ".tmp", 5);
        do fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) return msg::kTextfileWrite;
    }
    if (fd < 0) return msg::kTextfileWrite;  // EEXIST a hundred times

    if (write_all(fd, text, len, system_write) != 0 || sync_fd(fd) != 0) {
        discard(fd, temp);
        return msg::kTextfileWrite;
    }
    int closed = close(fd);
    if (closed != 0 || std::rename(temp, path) != 0) {
        discard(-1, temp);
        return msg::kTextfileWrite;
    }
    // The rename itself reaches the disk with the directory's next sync.
    int dir_fd;
    do dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dir_fd < 0 && errno == EINTR);
    if (dir_fd < 0) return msg::kTextfileWrite;
    if (sync_fd(dir_fd) != 0) {
        int saved = errno;
        close(dir_fd);
        errno = saved;
        return msg::kTextfileWrite;
    }
    close(dir_fd);
    return {};
}

}  // namespace mexpo
