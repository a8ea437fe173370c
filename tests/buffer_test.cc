// The output buffer, its growth rule and the last-error slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "core/buffer.h"
#include "core/error.h"
#include "mexpo.h"
#include "messages.h"
#include "support.h"

using testsupport::make_buffer;
using testsupport::text;

// Drives the output buffer both through the public C calls and through the internal reserve,
// append and commit primitives, and pins exact capacities, allocation counts and messages. Most
// tests start from a fresh make_buffer(), act on it, then compare its len, cap, data and the
// last-error text. The process-wide message outlives a test, so this first one needs a process in
// which nothing has failed yet. Allocation failures are armed just before the call under test and
// disarmed before the results are inspected.
TEST(LastError, EmptyBeforeAnyFailureAndStablePointer) {
    // Runs first in its own process under ctest's per-test discovery.
    const char *before = mexpo_last_error();
    ASSERT_NE(before, nullptr);
    EXPECT_STREQ(before, "");
    EXPECT_EQ(mexpo_emit_sample(nullptr, "m", nullptr, 1, 0), -1);
    // The message is written into the same storage each time, so a pointer fetched before the
    // failure shows the new text.
    EXPECT_EQ(mexpo_last_error(), before);
    EXPECT_STREQ(before, messages::kNullBuffer);
}

TEST(LastError, SuccessKeepsMessageAndShorterMessageReplacesWhole) {
    auto b = make_buffer();
    // "[1]" is well-formed JSON but an array, so it gets past parsing and is refused for not being
    // an object.
    ASSERT_EQ(mexpo_emit_sample(b.get(), "m", "[1]", 1, 0), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kLabelsNotObject);
    ASSERT_EQ(mexpo_emit_sample(b.get(), "m", nullptr, 1, 0), 0);
    // Null arguments to reset, free and len are not failures, so the message left by "[1]" has to
    // survive them.
    mexpo_buffer_reset(nullptr);
    mexpo_buffer_free(nullptr);
    EXPECT_EQ(mexpo_buffer_len(nullptr), 0u);
    EXPECT_STREQ(mexpo_last_error(), messages::kLabelsNotObject);
    ASSERT_EQ(mexpo_emit_sample(b.get(), "9", nullptr, 1, 0), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kInvalidName);
}

TEST(LastError, LongTextIsCutTo511BytesWithNulsBehind) {
    // 600 characters overrun the slot: 511 are kept and the terminator takes byte 512.
    std::string long_text(600, 'x');
    mexpo::set_error(long_text.c_str());
    const char *slot = mexpo_last_error();
    EXPECT_EQ(std::string(slot), std::string(511, 'x'));
    mexpo::set_error("ab");
    EXPECT_STREQ(slot, "ab");
    // A string comparison stops at the first NUL, so bytes 2 to 511 are read one by one to prove
    // that no 'x' of the long message is left behind "ab".
    for (int i = 2; i < 512; ++i) ASSERT_EQ(slot[i], '\0') << i;
}

TEST(Buffer, CreateCapacity) {
    // Requests below 64 are raised to 64; larger ones are taken as they are, without rounding, so
    // 65 stays 65.
    const struct { size_t requested, expected; } cases[] = {
        {0, 64}, {1, 64}, {63, 64}, {64, 64}, {65, 65}, {4096, 4096}};
    for (const auto &c : cases) {
        auto b = make_buffer(c.requested);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->cap, c.expected) << c.requested;
        EXPECT_EQ(b->len, 0u);
        EXPECT_STREQ(mexpo_buffer_data(b.get()), "");
    }
}

TEST(Buffer, NullBufferReadsAsEmpty) {
    // Callers may hand the result straight to string functions, so a null buffer must give an
    // empty string and not a null pointer.
    ASSERT_NE(mexpo_buffer_data(nullptr), nullptr);
    EXPECT_STREQ(mexpo_buffer_data(nullptr), "");
    EXPECT_EQ(mexpo_buffer_len(nullptr), 0u);
}

// The growth rule: double, or need + 1024 when doubling is not enough.
TEST(Buffer, GrowthRule) {
    // The need is len plus the new bytes plus one for the NUL. With 63 + 1 bytes it is 65, which
    // doubling 64 to 128 covers. With 200 bytes it is 201, more than 128, so the capacity becomes
    // 201 + 1024 = 1225.
    const struct { size_t first, second, cap_after_first, cap_after_second; } cases[] = {
        {63, 0, 64, 64},     // 63 bytes + NUL fit exactly
        {63, 1, 64, 128},    // one more byte doubles
        {127, 0, 128, 128},  // need 128 == 2 * 64: doubling taken
        {128, 0, 1153, 1153},  // need 129 > 128: need + 1024
        {200, 0, 1225, 1225},
    };
    for (const auto &c : cases) {
        auto b = make_buffer();
        std::string first(c.first, 'a'), second(c.second, 'b');
        ASSERT_EQ(testsupport::append(b.get(), first.data(), first.size()), 0);
        EXPECT_EQ(b->cap, c.cap_after_first) << c.first;
        ASSERT_EQ(testsupport::append_str(b.get(), second.c_str()), 0);
        EXPECT_EQ(b->cap, c.cap_after_second) << c.first << "+" << c.second;
        EXPECT_EQ(text(b.get()), first + second);
        // The terminator sits at data[len]: it takes up capacity but is not counted in len.
        EXPECT_EQ(b->data[b->len], '\0');
    }
}

TEST(Buffer, SmallAppendsDoubleCapacity) {
    auto b = make_buffer();
    std::string expected;
    size_t last_cap = b->cap;
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(testsupport::append_char(b.get(), static_cast<char>('a' + i % 26)), 0);
        expected += static_cast<char>('a' + i % 26);
        // One byte at a time never needs more than double, so the capacity must step through 128,
        // 256, 512 and 1024. The 600 characters plus NUL need 601 bytes, which is past 512.
        if (b->cap != last_cap) {
            EXPECT_EQ(b->cap, last_cap * 2);
            last_cap = b->cap;
        }
    }
    EXPECT_EQ(b->cap, 1024u);
    EXPECT_EQ(text(b.get()), expected);
}

TEST(Buffer, EmptyAppendsChangeNothingAndAllocateNothing) {
    auto b = make_buffer();
    long allocations = testsupport::count_allocations([&] {
        // A null source counts as nothing to append even with a length of 5, and the call
        // succeeds.
        EXPECT_EQ(testsupport::append(b.get(), nullptr, 5), 0);
        EXPECT_EQ(testsupport::append(b.get(), "abc", 0), 0);
        EXPECT_EQ(testsupport::append_str(b.get(), ""), 0);
        EXPECT_EQ(testsupport::append_str(b.get(), nullptr), 0);
    });
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(b->cap, 64u);
}

TEST(Buffer, PrimitivesTolerateNullBuffer) {
    EXPECT_EQ(testsupport::append(nullptr, "abc", 3), -1);
    EXPECT_EQ(testsupport::append_char(nullptr, 'x'), -1);
    EXPECT_EQ(testsupport::append_str(nullptr, "abc"), -1);
    mexpo::Status failure;
    // Reserving on a null buffer returns null yet leaves the status ok, so a caller has to test
    // the pointer and cannot rely on the status alone.
    EXPECT_EQ(mexpo::buffer_reserve(nullptr, 3, &failure), nullptr);
    EXPECT_TRUE(failure.ok());
}

TEST(Buffer, ResetKeepsStorageAndRefillAllocatesNothing) {
    auto b = make_buffer();
    // The lines run from "m 0" to "m 99", 490 bytes with their newlines, so the buffer has to
    // outgrow its first 64 bytes before the reset.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(mexpo_emit_sample(b.get(), "m", nullptr, i, 0), 0);
    char *storage = b->data;
    size_t cap = b->cap;
    mexpo_buffer_reset(b.get());
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(b->cap, cap);
    EXPECT_EQ(b->data, storage);
    EXPECT_STREQ(mexpo_buffer_data(b.get()), "");
    long allocations = testsupport::count_allocations([&] {
        // A failed ASSERT in here returns from the lambda only; the test itself goes on to the
        // allocation check.
        for (int i = 0; i < 100; ++i) ASSERT_EQ(mexpo_emit_sample(b.get(), "m", nullptr, i, 0), 0);
    });
    EXPECT_EQ(allocations, 0);
}

TEST(Buffer, FailedGrowthLeavesBufferAsItWas) {
    auto b = make_buffer();
    ASSERT_EQ(testsupport::append_str(b.get(), "kept"), 0);
    std::string big(100, 'z');
    // Makes the very next allocation fail. The string big is built beforehand so that its own
    // memory cannot be the one refused. "kept" plus 100 bytes needs 105, so the append must grow
    // the 64-byte buffer.
    testsupport::arm_allocation_failure(1);
    EXPECT_EQ(testsupport::append_str(b.get(), big.c_str()), -1);
    testsupport::disarm_allocation_failure();
    EXPECT_STREQ(mexpo_last_error(), messages::kExpandBuffer);
    EXPECT_EQ(text(b.get()), "kept");
    EXPECT_EQ(b->cap, 64u);
    // Still fully usable afterwards.
    EXPECT_EQ(testsupport::append_str(b.get(), big.c_str()), 0);
    EXPECT_EQ(text(b.get()), "kept" + big);
}

TEST(Buffer, CreateFailures) {
    testsupport::arm_allocation_failure(1);
    EXPECT_EQ(mexpo_buffer_create(64), nullptr);
    testsupport::disarm_allocation_failure();
    EXPECT_STREQ(mexpo_last_error(), messages::kAllocBufferStruct);
    // Creation allocates the record first and the data second, so the number armed selects which
    // of the two fails and which message results.
    testsupport::arm_allocation_failure(2);
    EXPECT_EQ(mexpo_buffer_create(64), nullptr);
    // Two allocations seen: the record was made, then released again
    // (LeakSanitizer and valgrind would report it otherwise).
    EXPECT_EQ(testsupport::disarm_allocation_failure(), 2);
    EXPECT_STREQ(mexpo_last_error(), messages::kAllocBufferData);
}

// The header's version, the loaded library's and the project's (from the
// build) must be one: a release that bumps one of them alone fails here.
TEST(Version, HeaderLibraryAndProjectAgree) {
    EXPECT_STREQ(MEXPO_VERSION_STRING, MEXPO_PROJECT_VERSION);
    EXPECT_STREQ(mexpo_version(), MEXPO_PROJECT_VERSION);
    char number[16];
    // The number packs the parts as major * 10000 + minor * 100 + patch: 10203 would give 1.2.3.
    // Minor and patch must therefore stay below 100.
    std::snprintf(number, sizeof number, "%d.%d.%d", MEXPO_VERSION_NUMBER / 10000,
                  MEXPO_VERSION_NUMBER / 100 % 100, MEXPO_VERSION_NUMBER % 100);
    EXPECT_STREQ(number, MEXPO_PROJECT_VERSION);
}

// Each buffer keeps the message of its own latest failure: every kind of
// failing call stores it there and in the process-wide slot, successes and
// calls on other buffers leave it, a reset forgets it.
TEST(BufferLastError, EachBufferKeepsItsOwnLatestFailure) {
    auto b = make_buffer(), other = make_buffer();
    // With no failure recorded the buffer's own message is a null pointer, unlike the process-wide
    // slot, which starts as an empty string.
    EXPECT_EQ(mexpo_buffer_last_error(b.get()), nullptr);
    EXPECT_EQ(mexpo_buffer_last_error(nullptr), nullptr);
    const mexpo_label_t dup[] = {{"a", "1"}, {"a", "2"}};
    const double falling[] = {2, 1};
    const uint64_t counts[] = {1, 1};
    // Only the order of the bounds is wrong here, 2 before 1; the counts agree with the total of
    // 1, so the refusal can only come from the bounds.
    const mexpo_histogram_t bad_histogram = {falling, counts, 2, 1, 0};
    const struct {
        std::function<int(mexpo_buffer_t *)> call;
        const char *message;
    } failures[] = {
        {[](mexpo_buffer_t *x) { return mexpo_emit_sample(x, "9", nullptr, 1, 0); }, messages::kInvalidName},
        {[](mexpo_buffer_t *x) { return mexpo_emit_sample(x, "m", "[", 1, 0); }, messages::kParseLabels},
        {[](mexpo_buffer_t *x) { return mexpo_emit_help(x, "", "h"); }, messages::kInvalidNameHelp},
        {[](mexpo_buffer_t *x) { return mexpo_emit_type(x, "-", MEXPO_METRIC_GAUGE); }, messages::kInvalidNameType},
        {[&](mexpo_buffer_t *x) { return mexpo_emit_gauge_labels(x, "g", nullptr, dup, 2, 1); },
         messages::kDuplicatePairName},
        {[](mexpo_buffer_t *x) { return mexpo_emit_counter(x, nullptr, nullptr, nullptr, 1); },
         messages::kNullBufferOrName},
        {[&](mexpo_buffer_t *x) { return mexpo_emit_histogram(x, "h", nullptr, &bad_histogram); },
         messages::kInvalidBounds},
        {[](mexpo_buffer_t *x) { return mexpo_emit_summary_labels(x, "s", nullptr, 1, nullptr); },
         messages::kNullLabelArray},
    };
    // The other buffer fails once and is then left alone, so its message must read the same on
    // each pass of the loop.
    ASSERT_EQ(mexpo_emit_sample(other.get(), "o", "[", 1, 0), -1);
    for (const auto &f : failures) {
        ASSERT_EQ(f.call(b.get()), -1) << f.message;
        EXPECT_STREQ(mexpo_buffer_last_error(b.get()), f.message);
        EXPECT_STREQ(mexpo_last_error(), f.message);
        ASSERT_EQ(mexpo_emit_sample(b.get(), "ok", nullptr, 1, 0), 0);
        EXPECT_STREQ(mexpo_buffer_last_error(b.get()), f.message) << "a success changed it";
        EXPECT_STREQ(mexpo_buffer_last_error(other.get()), messages::kParseLabels);
    }
    mexpo_buffer_reset(b.get());
    EXPECT_EQ(mexpo_buffer_last_error(b.get()), nullptr);
    // A growth failure is a failure of the buffer's call too.
    const std::string long_name(100, 'n');
    // There is an allocation to refuse only if the line for the 100-byte name does not fit the
    // storage kept by the reset. The loop's "ok 1" lines came to just 40 bytes.
    testsupport::arm_allocation_failure(1);
    EXPECT_EQ(mexpo_emit_sample(b.get(), long_name.c_str(), nullptr, 1, 0), -1);
    testsupport::disarm_allocation_failure();
    EXPECT_STREQ(mexpo_buffer_last_error(b.get()), messages::kExpandBuffer);
}

// A line writer that commits past the room it reserved is a bug: the
// process must stop with a report rather than run on.
TEST(BufferReservation, CommitPastTheReservationStopsTheProcess) {
    auto b = make_buffer();
    mexpo::Status failure;
    char *room = mexpo::buffer_reserve(b.get(), 8, &failure);
    ASSERT_NE(room, nullptr);
    // Commit takes the end of the written bytes, not a count; len advances by the distance from
    // the reserved start.
    mexpo::buffer_commit(b.get(), room + 8);  // exactly the room: fine
    EXPECT_EQ(b->len, 8u);
    room = mexpo::buffer_reserve(b.get(), 4, &failure);
    // The death test runs its statement in a child process, so this buffer and its open
    // reservation of 4 are unchanged for the commit that follows.
    EXPECT_DEATH(mexpo::buffer_commit(b.get(), room + 5), "committed 5 bytes into a reservation of 4");
    // A second commit of the same room adds nothing more.
    mexpo::buffer_commit(b.get(), room + 4);
    // The buffer now holds 8 + 4 = 12 bytes and its reservation is used up, so an end pointer one
    // byte past len must already stop the process.
    EXPECT_DEATH(mexpo::buffer_commit(b.get(), b->data + b->len + 1), "reservation of 0");
}
