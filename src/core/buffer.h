// The growable output buffer, and the one way text enters it: a line
// writer reserves the room of everything it is about to write, writes into
// that room and commits the end it reached. The commit is checked: a writer
// that went past its reservation is a bug in the library, and the process
// stops with a report instead of running on with a corrupted heap.
//
// The caller sees a mexpo_buffer_t (data, len, cap) as mexpo.h defines it;
// the library allocates it inside a buffer_state_t, which also holds what a
// buffer needs beyond its text.
#ifndef MEXPO_SRC_CORE_BUFFER_H
#define MEXPO_SRC_CORE_BUFFER_H

#include <cstddef>

#include "core/error.h"
#include "mexpo.h"

namespace mexpo {

inline constexpr std::size_t kMinBufferCapacity = 64;

struct Vocabulary;  // lines/vocabulary.h
class Exposition;   // families/exposition.h

struct buffer_state_t {
    mexpo_buffer_t buffer;  // first: the caller's pointer is this member's address
    // The message of the latest failed call made with this buffer, or null.
    const char *last_error;
    mexpo_error_t last_error_code;  // its code; MEXPO_OK with no failure
    // The end of the room granted by the latest reservation: no commit may
    // pass it.
    const char *reserved_end;
    // The format's words and number forms; null for the text format.
    const Vocabulary *vocabulary;
    // The family stage of an exposition buffer; null for a line buffer.
    Exposition *exposition;
    unsigned flags;  // MEXPO_EXACT_VALUES
    bool finished;   // mexpo_finish was called (exposition buffers)
};

// The state around a buffer made by buffer_create. buffer_state_t is
// standard-layout with the buffer first, so the two addresses are the same.
inline buffer_state_t *buffer_state(mexpo_buffer_t *buffer) {
    return reinterpret_cast<buffer_state_t *>(buffer);
}
inline const buffer_state_t *buffer_state(const mexpo_buffer_t *buffer) {
    return reinterpret_cast<const buffer_state_t *>(buffer);
}

// NULL on failure, with "failed to allocate mexpo_buffer_t struct" or
// "failed to allocate buffer data memory" in *failure.
mexpo_buffer_t *buffer_create(std::size_t initial_capacity, Status *failure);
void buffer_free(mexpo_buffer_t *buffer);
// Empties the text, forgets the last failure and the families; keeps the
// storage.
void buffer_reset(mexpo_buffer_t *buffer);

// The family stage's own part of freeing and resetting (families/).
void exposition_destroy(Exposition *exposition);
void exposition_reset(Exposition *exposition);

// Makes room for n more bytes plus the terminating NUL. When the storage must
// grow it doubles, or becomes need + 1024 when doubling is not enough.
// Fails with "failed to expand buffer: out of memory", the buffer untouched.
Status buffer_make_room(mexpo_buffer_t *buffer, std::size_t n);

// Room for at most n bytes at the end of the text, or null when the storage
// cannot grow (*failure then says why) or there is no buffer. Write there,
// then hand buffer_commit the end reached.
inline char *buffer_reserve(mexpo_buffer_t *buffer, std::size_t n, Status *failure) {
    if (buffer == nullptr) return nullptr;
    // The room is there nearly always: one comparison, no call (len < cap,
    // so the difference cannot wrap).
    if (n >= buffer->cap - buffer->len) {
        if (Status status = buffer_make_room(buffer, n); !status.ok()) {
            *failure = status;
            return nullptr;
        }
    }
    char *room = buffer->data + buffer->len;
    buffer_state(buffer)->reserved_end = room + n;
    return room;
}

// Stops the process with a report naming the broken promise: reached only
// through a bug in the library itself.
[[noreturn]] void reservation_overrun(std::size_t reserved, std::size_t written);

// Makes the bytes up to `end` part of the text. Checked in every build.
inline void buffer_commit(mexpo_buffer_t *buffer, char *end) {
    char *start = buffer->data + buffer->len;
    const char *limit = buffer_state(buffer)->reserved_end;
    if (end > limit || end < start) {
        reservation_overrun(static_cast<std::size_t>(limit - start),
                            static_cast<std::size_t>(end - start));
    }
    buffer_state(buffer)->reserved_end = end;  // a second commit adds nothing more
    buffer->len += static_cast<std::size_t>(end - start);
    *end = '\0';
}

}  // namespace mexpo

#endif
