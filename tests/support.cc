/*
 * Helpers that the tests share: they count or refuse allocations, check one call against its
 * expected outcome, append raw bytes to a buffer, and decode protobuf by running a Python reader
 * in a child process. For decoding, the bytes go into a temporary directory, the reader's output
 * comes back through files, and its exit status decides between a result and an exception. The
 * global operator new at the end asks the same gate as the library's own allocations, so one
 * counter covers both. That counter is a pair of plain globals, so only one count can run at a
 * time.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>

#include "core/buffer.h"
#include "core/heap.h"

namespace testsupport {

namespace {
// The number of the allocation to refuse, counted from 1; 0 refuses none.
long g_fail_at = 0;
long g_seen = 0;

// The count goes up before the comparison, so the first allocation is number 1 and a refused one
// is counted too. With g_fail_at = 3, the first two pass, the third is refused and the fourth
// passes again.
bool counting_gate(std::size_t /*size*/) { return ++g_seen != g_fail_at; }
}  // namespace

void arm_allocation_failure(long fail_at) {
    g_fail_at = fail_at;
    g_seen = 0;
    mexpo::g_allocation_gate = counting_gate;
}

// Returns how many allocations asked the gate since it was armed. A test can use the number as the
// upper limit when it fails them one after another.
long disarm_allocation_failure() {
    mexpo::g_allocation_gate = nullptr;
    return g_seen;
}

// The std::function is built by the caller before the gate is armed, so an allocation for it is
// not in the count.
long count_allocations(const std::function<void()> &call) {
    arm_allocation_failure(0);
    call();
    return disarm_allocation_failure();
}

Buffer make_buffer(std::size_t capacity) { return Buffer(mexpo_buffer_create(capacity)); }

// For a refused call c.expected is the error message, otherwise the text that the call adds. A
// failed ASSERT here leaves only this function, and the calling test goes on.
void check_call(const CallCase &c) {
    auto b = make_buffer();
    // Gives the buffer known content, so that a refused call can be shown to have left it as it
    // was.
    ASSERT_EQ(mexpo_emit_sample(b.get(), "before", nullptr, 0, 0), 0);
    int rc = c.call(b.get());
    if (c.refused) {
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_STREQ(mexpo_last_error(), c.expected.c_str()) << c.what;
        EXPECT_STREQ(mexpo_buffer_last_error(b.get()), c.expected.c_str()) << c.what;
        // The code names the same message, in both slots.
        EXPECT_STREQ(mexpo_error_message(mexpo_buffer_last_error_code(b.get())), c.expected.c_str()) << c.what;
        EXPECT_EQ(mexpo_last_error_code(), mexpo_buffer_last_error_code(b.get())) << c.what;
        EXPECT_EQ(text(b.get()), "before 0\n") << c.what;
    } else {
        ASSERT_EQ(rc, 0) << c.what << ": " << mexpo_last_error();
        EXPECT_EQ(mexpo_buffer_last_error(b.get()), nullptr) << c.what;
        EXPECT_EQ(mexpo_buffer_last_error_code(b.get()), MEXPO_OK) << c.what;
        EXPECT_EQ(text(b.get()), "before 0\n" + c.expected) << c.what;
    }
}

// A null buffer gives -1 with nothing recorded, and no bytes to add is a success. If no room can
// be had, the reason is recorded on the buffer.
int append(mexpo_buffer_t *b, const char *bytes, std::size_t n) {
    if (b == nullptr) return -1;
    if (bytes == nullptr || n == 0) return 0;
    mexpo::Status failure;
    char *room = mexpo::buffer_reserve(b, n, &failure);
    if (room == nullptr) return mexpo::record_failure(b, failure);
    std::memcpy(room, bytes, n);
    // The commit takes the new end of the content, not a length.
    mexpo::buffer_commit(b, room + n);
    return 0;
}

int append_char(mexpo_buffer_t *b, char c) { return append(b, &c, 1); }

int append_str(mexpo_buffer_t *b, const char *text) {
    // Decided before strlen, which must not be given a null pointer.
    if (text == nullptr) return b == nullptr ? -1 : 0;
    return append(b, text, std::strlen(text));
}

namespace {

// A directory of its own under $TMPDIR (or /tmp), removed with its files.
class TempDir {
public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/mexpo-pb-XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable copy with its own
        // terminator.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
        path_ = name.data();
    }
    ~TempDir() {
        // The files go first because rmdir removes only an empty directory. A name that was
        // registered but never created just makes remove fail, with no effect.
        for (const std::string &f : files_) std::remove(f.c_str());
        rmdir(path_.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // A file in the directory; removed with it.
    std::string file(const std::string &name) {
        // Only notes the name; the file may be created later, as the child's output files are. The
        // caller gets a copy, since a later push_back can move the strings.
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }
    std::string write(const std::string &name, const char *data, std::size_t len) {
        std::string f = file(name);
        std::ofstream out(f, std::ios::binary);
        if (len != 0) out.write(data, static_cast<std::streamsize>(len));
        // Closing flushes the stream, so a write that fails only at that point is still caught by
        // the test below.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + f);
        return f;
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ReaderRun {
    int status;  // waitpid's
    std::string out, err;
};

// Runs /usr/bin/python3 read_delimited.py ARG..., with the generated
// metrics_pb2 module on PYTHONPATH, its output kept in files of `dir` (no
// pipes: nothing to drain while it runs). `dir` holds no buffer: --dir
// reads every file of the buffers' own directory.
ReaderRun run_reader(TempDir &dir, const std::vector<std::string> &args) {
    std::vector<std::string> argv_s = {MEXPO_SYSTEM_PYTHON3, MEXPO_PROTOBUF_READER};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // The pointers lead into argv_s, which must not change from here until the spawn; envp depends
    // on env_s in the same way.
    std::vector<char *> argv;
    for (std::string &a : argv_s) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // The inherited PYTHONPATH is left out below, so the child sees this one alone.
    std::vector<std::string> env_s = {std::string("PYTHONPATH=") + MEXPO_PROTOBUF_PYTHONPATH};
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "PYTHONPATH=", 11) != 0) env_s.emplace_back(*e);
    std::vector<char *> envp;
    for (std::string &e : env_s) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    std::string out = dir.file("stdout"), err = dir.file("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number and does not report through errno, hence rc here.
    if (rc != 0) throw std::runtime_error(std::string("cannot run " MEXPO_SYSTEM_PYTHON3 ": ") + std::strerror(rc));
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
    }
    // The files are read after the child has ended, so its output is complete.
    return ReaderRun{status, slurp(out), slurp(err)};
}

// The reader's own refusal (exit 1) becomes ProtobufRefused; anything else
// that is not a clean exit (bad arguments, a crash) a plain runtime_error.
void check_exit(const ReaderRun &r) {
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) return;
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) throw ProtobufRefused(r.err);
    std::ostringstream why;
    why << "read_delimited.py did not finish: ";
    if (WIFEXITED(r.status))
        why << "exit " << WEXITSTATUS(r.status);
    else
        why << "signal " << WTERMSIG(r.status);
    // Adds the child's stderr, because the temporary directory and its files are gone once the
    // exception leaves the caller.
    why << ", stderr: " << r.err;
    throw std::runtime_error(why.str());
}

}  // namespace

std::string decode_protobuf(const char *data, std::size_t len) {
    TempDir dir;
    std::string buffer = dir.write("buffer", data, len);
    ReaderRun r = run_reader(dir, {buffer});
    check_exit(r);
    return r.out;
}

long decode_protobuf_batch(const std::vector<std::string> &buffers) {
    TempDir dir, output;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        char name[32];
        // The zero-padded index makes a name in the reader's message lead back to the entry:
        // buffer-000001 is buffers[1].
        std::snprintf(name, sizeof name, "buffer-%06zu", i);
        dir.write(name, buffers[i].data(), buffers[i].size());
    }
    ReaderRun r = run_reader(output, {"--dir", dir.path()});
    check_exit(r);
    // "protobuf: N buffers, M families decoded"
    unsigned long n = 0;
    long families = -1;
    // The reader's own buffer count has to match too, so a family total that left some out is not
    // accepted.
    if (std::sscanf(r.out.c_str(), "protobuf: %lu buffers, %ld families decoded", &n, &families) != 2 ||
        n != buffers.size())
        throw std::runtime_error("read_delimited.py --dir printed: " + r.out);
    return families;
}

}  // namespace testsupport

// The library's own containers and the JSON reader allocate through
// operator new; route it through the same gate so those can fail too.
void *operator new(std::size_t size) {
    if (!mexpo::allocation_allowed(size)) throw std::bad_alloc();
    // malloc(0) may return null, which would look like a failure, so an empty request asks for one
    // byte.
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    // The function is noexcept, so an exception that got out would end the program; a refusal has
    // to become null here.
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept {
    return ::operator new(size, tag);
}
// Every replaced form of new ends in malloc, so each matching delete must use free.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
