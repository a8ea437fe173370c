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

// What a buffer keeps beyond its text, made by the stage that made the
// buffer (an exposition buffer's format and families); the buffer frees it
// with itself and resets it with itself.
class BufferExtension {
public:
    virtual ~BufferExtension() = default;
    virtual void reset() noexcept = 0;
};

struct buffer_state_t {
    mexpo_buffer_t buffer;  // first: the caller's pointer is this member's address
    // The message of the latest failed call made with this buffer, or null,
    // and its code (MEXPO_OK with none).
    const char *last_error;
    mexpo_error_t last_error_code;
    // The end of the room granted by the latest reservation: no commit may
    // pass it.
    const char *reserved_end;
    // Null for a line buffer, which writes lines exactly as asked.
    BufferExtension *extension;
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
// "failed to allocate buffer data memory" in *failure. The extension, when
// given, becomes the buffer's: freed with it, also when this fails.
mexpo_buffer_t *buffer_create(std::size_t initial_capacity, BufferExtension *extension,
                              Status *failure);
void buffer_free(mexpo_buffer_t *buffer);
// Empties the text, forgets the last failure and resets the extension;
// keeps the storage.
void buffer_reset(mexpo_buffer_t *buffer);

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
