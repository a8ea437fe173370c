// Textfiles: the timestamp check over lines the library writes, the write
// loop, and mexpo_write_textfile's results, refusals and write failures
// (the real node_exporter reads the files in textfile_node_exporter.sh).
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "delivery/text_checks.h"
#include "delivery/textfile.h"
#include "mexpo.h"
#include "support.h"

using testsupport::make_buffer;
using testsupport::text;

namespace {

// The check on a heap copy of exactly the text's bytes, no NUL after them,
// so that ASan sees any read past the end.
bool has_timestamp(const std::string &t) {
    std::vector<char> copy(t.begin(), t.end());
    return mexpo::text_has_timestamp(copy.data(), copy.size());
}

// Bytes that end or open a label block, a field or a line when misread.
const char *const kTricky[] = {"", " ", "}", "{", "#", "\"", "\\", "\n", " 1 2", "} 3",
                               "\\\"} 4", "a=\"b\"", "\\\\", "x y z", "\xc3\xbc"};

TEST(TextfileTimestamps, LinesTheLibraryWrites) {
    for (const char *value : kTricky) {
        for (int64_t ts : {int64_t{0}, int64_t{1700000000000}}) {
            auto b = make_buffer();
            const mexpo_label_t labels[] = {{"a", value}, {"b", value}};
            ASSERT_EQ(mexpo_emit_help(b.get(), "m", "has 1 2 3 and } { \" in it"), 0);
            ASSERT_EQ(mexpo_emit_type(b.get(), "m", MEXPO_METRIC_GAUGE), 0);
            ASSERT_EQ(mexpo_emit_sample_labels(b.get(), "m", labels, 2, -1.5e-300, ts), 0);
            ASSERT_EQ(mexpo_emit_sample_labels(b.get(), "m", labels, 1, 2, 0), 0);
            EXPECT_EQ(has_timestamp(text(b.get())), ts > 0) << text(b.get());
        }
    }
    EXPECT_FALSE(has_timestamp(""));
    EXPECT_FALSE(has_timestamp("m 1\n\n# HELP m 1 2\nm{a=\"1 2\"} +Inf\n"));
    EXPECT_TRUE(has_timestamp("m 1\nm{a=\"\\\\\"} NaN 5\n"));
    EXPECT_TRUE(has_timestamp("m 1 5"));  // no final line feed
}

// Random label values and timestamps: the check agrees with what was written,
// line by line and for whole texts, and on every prefix reads nothing beyond it.
TEST(TextfileTimestamps, RandomLines) {
    std::mt19937 rng(17);
    const std::string alphabet = " #{}\"\\\n=a1,.";
    for (int round = 0; round < 300; ++round) {
        auto b = make_buffer();
        bool any = false;
        for (int line = 0; line < 4; ++line) {
            std::vector<std::string> values(rng() % 4);
            for (auto &v : values)
                for (unsigned n = rng() % 7; n > 0; --n) v += alphabet[rng() % alphabet.size()];
            std::vector<mexpo_label_t> labels;
            const char *const names[] = {"a", "b", "c"};
            for (size_t i = 0; i < values.size(); ++i) labels.push_back({names[i], values[i].c_str()});
            const int64_t ts = rng() % 3 == 0 ? int64_t{1} + rng() % 100000 : 0;
            any = any || ts > 0;
            auto one = make_buffer();
            ASSERT_EQ(mexpo_emit_sample_labels(one.get(), "m", labels.data(), labels.size(), 0.5, ts), 0);
            ASSERT_EQ(has_timestamp(text(one.get())), ts > 0) << text(one.get());
            ASSERT_EQ(mexpo_emit_sample_labels(b.get(), "m", labels.data(), labels.size(), 0.5, ts), 0);
        }
        const std::string all = text(b.get());
        ASSERT_EQ(has_timestamp(all), any) << all;
        for (size_t cut = 0; cut < all.size(); cut += 1 + rng() % 5) has_timestamp(all.substr(0, cut));
    }
}

// The write loop against a write that is interrupted, writes a few bytes at
// a time, or fails after a while.
std::string g_written;
int g_calls;
long g_fail_after;  // calls; -1 never

ssize_t awkward_write(int, const void *bytes, size_t n) {
    ++g_calls;
    if (g_fail_after >= 0 && g_calls > g_fail_after) {
        errno = ENOSPC;
        return -1;
    }
    if (g_calls % 3 == 0) {
        errno = EINTR;
        return -1;
    }
    size_t take = n < static_cast<size_t>(g_calls % 4 + 1) ? n : static_cast<size_t>(g_calls % 4 + 1);
    g_written.append(static_cast<const char *>(bytes), take);
    return static_cast<ssize_t>(take);
}

TEST(TextfileWriteLoop, InterruptedAndShortWrites) {
    const std::string data = "node_a 1\nnode_b{x=\"y\"} 2\n";
    g_written.clear();
    g_calls = 0;
    g_fail_after = -1;
    ASSERT_EQ(mexpo::write_all(3, data.data(), data.size(), awkward_write), 0);
    EXPECT_EQ(g_written, data);
    EXPECT_GT(g_calls, static_cast<int>(data.size() / 4));

    g_written.clear();
    g_calls = 0;
    g_fail_after = 5;
    errno = 0;
    EXPECT_EQ(mexpo::write_all(3, data.data(), data.size(), awkward_write), -1);
    EXPECT_EQ(errno, ENOSPC);
}

class Textfile : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/mexpo-textfile-XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name.data();
        path_ = dir_ + "/job.prom";
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }

    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::set<std::string> entries() const {
        std::set<std::string> names;
        DIR *d = opendir(dir_.c_str());
        for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;)
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        if (d != nullptr) closedir(d);
        return names;
    }
    // Writes the old file that refusals and failures must leave alone.
    void write_old() {
        auto b = make_buffer();
        ASSERT_EQ(mexpo_emit_gauge(b.get(), "old_metric", "The old file.", nullptr, 1), 0);
        ASSERT_EQ(mexpo_write_textfile(b.get(), path_.c_str()), 0) << mexpo_last_error();
        old_ = read(path_);
    }
    void expect_old_intact(const std::set<std::string> &others = {}) {
        EXPECT_EQ(read(path_), old_);
        std::set<std::string> expected = others;
        expected.insert("job.prom");
        EXPECT_EQ(entries(), expected);  // no temporary file left
    }

    std::string dir_, path_, old_;
};

TEST_F(Textfile, WritesTheTextWithMode0644LessTheUmask) {
    for (mode_t mask : {mode_t{022}, mode_t{027}}) {
        mode_t before = umask(mask);
        auto b = make_buffer();
        const mexpo_label_t labels[] = {{"path", "/var/backups"}};
        ASSERT_EQ(mexpo_emit_gauge_labels(b.get(), "backup_bytes", "Bytes backed up.", labels, 1, 4096), 0);
        ASSERT_EQ(mexpo_write_textfile(b.get(), path_.c_str()), 0) << mexpo_last_error();
        umask(before);
        EXPECT_EQ(read(path_), text(b.get()));
        struct stat st;
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
        EXPECT_EQ(entries(), std::set<std::string>{"job.prom"});  // no temporary file left
    }
    // A relative path, in the current directory; an empty buffer is an empty file.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    auto empty = make_buffer();
    EXPECT_EQ(mexpo_write_textfile(empty.get(), "job.prom"), 0);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(read(path_), "");
}

TEST_F(Textfile, RefusalsWriteNothing) {
    write_old();
    auto plain = make_buffer();
    ASSERT_EQ(mexpo_emit_sample(plain.get(), "new_metric", nullptr, 2, 0), 0);
    auto stamped = make_buffer();
    ASSERT_EQ(mexpo_emit_sample(stamped.get(), "new_metric", nullptr, 2, 0), 0);
    ASSERT_EQ(mexpo_emit_sample(stamped.get(), "new_metric", "{\"a\":\"} 1\"}", 2, 1700000000000), 0);
    // The collector reads the text format only.
    std::unique_ptr<mexpo_buffer_t, decltype(&mexpo_buffer_free)> openmetrics(
        mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, 0), mexpo_buffer_free);
    std::unique_ptr<mexpo_buffer_t, decltype(&mexpo_buffer_free)> protobuf(
        mexpo_buffer_create_format(0, MEXPO_FORMAT_PROTOBUF, 0), mexpo_buffer_free);
    ASSERT_EQ(mexpo_emit_sample(openmetrics.get(), "new_metric", nullptr, 2, 0), 0);
    ASSERT_EQ(mexpo_emit_sample(protobuf.get(), "new_metric", nullptr, 2, 0), 0);
    const std::string as_dir = dir_ + "/";
    const std::string subdir = dir_ + "/sub";
    const std::string subdir_slash = subdir + "/";
    const std::string missing = dir_ + "/not_yet.prom";
    ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);
    const struct {
        const mexpo_buffer_t *buffer;
        const char *path;
        const char *message;
    } cases[] = {
        {nullptr, path_.c_str(), "null buffer pointer"},
        {plain.get(), nullptr, "invalid textfile path"},
        {plain.get(), "", "invalid textfile path"},
        {plain.get(), as_dir.c_str(), "invalid textfile path"},
        {plain.get(), dir_.c_str(), "invalid textfile path"},
        {plain.get(), subdir.c_str(), "invalid textfile path"},
        {plain.get(), subdir_slash.c_str(), "invalid textfile path"},
        {stamped.get(), path_.c_str(), "textfile text must not hold timestamps"},
        {stamped.get(), missing.c_str(), "textfile text must not hold timestamps"},
        {openmetrics.get(), path_.c_str(), "textfile text must be in the text format"},
        {protobuf.get(), path_.c_str(), "textfile text must be in the text format"},
        {openmetrics.get(), nullptr, "textfile text must be in the text format"},
    };
    for (const auto &c : cases) {
        // errno tells why a write failed; a refusal leaves the caller's.
        errno = EDOM;
        EXPECT_EQ(mexpo_write_textfile(c.buffer, c.path), -1) << (c.path ? c.path : "NULL");
        EXPECT_EQ(errno, EDOM) << (c.path ? c.path : "NULL");
        EXPECT_STREQ(mexpo_last_error(), c.message) << (c.path ? c.path : "NULL");
        expect_old_intact({"sub"});
    }
}

TEST_F(Textfile, WriteFailuresKeepTheOldFileAndErrno) {
    write_old();
    auto b = make_buffer();
    ASSERT_EQ(mexpo_emit_gauge(b.get(), "new_metric", "The new file.", nullptr, 2), 0);

    // A missing directory is a failed write, not a bad path.
    errno = 0;
    EXPECT_EQ(mexpo_write_textfile(b.get(), (dir_ + "/missing/job.prom").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(mexpo_last_error(), "failed to write textfile");
    errno = 0;
    EXPECT_EQ(mexpo_write_textfile(b.get(), (path_ + "/job.prom").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    expect_old_intact();

    // The file size limit cuts the write after a few bytes: a short write,
    // then EFBIG. The temporary file goes, the old file stays.
    std::string big;
    for (int i = 0; i < 2000; ++i) big += "# padding line to pass the size limit\n";
    ASSERT_EQ(mexpo_emit_help(b.get(), "new_metric", big.c_str()), 0);
    struct rlimit before, limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    limit = before;
    limit.rlim_cur = 4096;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    errno = 0;
    int rc = mexpo_write_textfile(b.get(), path_.c_str());
    int saved = errno;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(saved, EFBIG);
    EXPECT_STREQ(mexpo_last_error(), "failed to write textfile");
    expect_old_intact();

    // And the same text is written whole once the limit is gone.
    ASSERT_EQ(mexpo_write_textfile(b.get(), path_.c_str()), 0) << mexpo_last_error();
    EXPECT_EQ(read(path_), text(b.get()));
}

}  // namespace
