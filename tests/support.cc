/*
 * Lets tests make a chosen allocation fail or count allocations, and gives them buffers, a
 * standard check for one call and raw appends. Arming resets two shared counters and installs a
 * gate that the library consults before allocating; disarming removes it and returns the count.
 * The operator new replacements ask the same gate and apply to the whole test program, so a test's
 * own strings count too while it is armed. The counters are plain variables, so one thread at a
 * time may use them.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/buffer.h"
#include "core/heap.h"

namespace testsupport {

namespace {
// Number of the allocation to fail, counted from 1. Zero fails none, because g_seen is already 1
// at the first comparison.
long g_fail_at = 0;
long g_seen = 0;

// Refuses exactly one allocation; those after it succeed again.
bool counting_gate(std::size_t /*size*/) { return ++g_seen != g_fail_at; }
}  // namespace

void arm_allocation_failure(long fail_at) {
    g_fail_at = fail_at;
    g_seen = 0;
    mexpo::g_allocation_gate = counting_gate;
}

long disarm_allocation_failure() {
    mexpo::g_allocation_gate = nullptr;
    return g_seen;
}

// The function object is built before the counter is reset, so its own storage is not counted.
// Because arming resets the counters, this cannot be used inside an armed failure.
long count_allocations(const std::function<void()> &call) {
    arm_allocation_failure(0);
    call();
    return disarm_allocation_failure();
}

Buffer make_buffer(std::size_t capacity) { return Buffer(mexpo_buffer_create(capacity)); }

// Runs the call after one known line. A refusal must set both the global and the buffer's message
// and leave that line alone; a success must leave no buffer message and add exactly the expected
// text.
void check_call(const CallCase &c) {
    auto b = make_buffer();
    ASSERT_EQ(mexpo_emit_sample(b.get(), "before", nullptr, 0, 0), 0);
    int rc = c.call(b.get());
    if (c.refused) {
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_STREQ(mexpo_last_error(), c.expected.c_str()) << c.what;
        EXPECT_STREQ(mexpo_buffer_last_error(b.get()), c.expected.c_str()) << c.what;
        EXPECT_EQ(text(b.get()), "before 0\n") << c.what;
    } else {
        ASSERT_EQ(rc, 0) << c.what << ": " << mexpo_last_error();
        EXPECT_EQ(mexpo_buffer_last_error(b.get()), nullptr) << c.what;
        EXPECT_EQ(text(b.get()), "before 0\n" + c.expected) << c.what;
    }
}

// A null buffer is checked first and fails even with nothing to append. The bytes become part of
// the text only at the commit, which takes the end of what was written.
int append(mexpo_buffer_t *b, const char *bytes, std::size_t n) {
    if (b == nullptr) return -1;
    if (bytes == nullptr || n == 0) return 0;
    mexpo::Status failure;
    char *room = mexpo::buffer_reserve(b, n, &failure);
    if (room == nullptr) return mexpo::record_failure(b, failure);
    std::memcpy(room, bytes, n);
    mexpo::buffer_commit(b, room + n);
    return 0;
}

int append_char(mexpo_buffer_t *b, char c) { return append(b, &c, 1); }

int append_str(mexpo_buffer_t *b, const char *text) {
    if (text == nullptr) return b == nullptr ? -1 : 0;
    return append(b, text, std::strlen(text));
}

}  // namespace testsupport

// The library's own containers and the JSON reader allocate through
// operator new; route it through the same gate so those can fail too.
void *operator new(std::size_t size) {
    if (!mexpo::allocation_allowed(size)) throw std::bad_alloc();
    // malloc(0) may return null, which would look like a failure here, so a size of zero asks for
    // one byte.
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return ::operator new(size); }
// Goes through the throwing form, so the gate sees the request once and a refusal becomes a null
// pointer.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept {
    return ::operator new(size, tag);
}
// The memory comes from malloc, so all forms of delete must be replaced together with new and call
// free.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
