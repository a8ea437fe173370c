// The growable output buffer and the primitives through which text enters it.
//
// Emitters measure a whole line first, reserve its room with one call of
// buf_reserve and write it with buf_commit, so that a failed growth leaves
// the buffer exactly as it was and no half line is ever visible.
#ifndef MEXPO_SRC_BUFFER_H
#define MEXPO_SRC_BUFFER_H

#include <cstddef>

#include "mexpo.h"

namespace mexpo {

inline constexpr std::size_t kMinBufferCapacity = 64;

mexpo_buffer_t *buffer_create(std::size_t initial_capacity);
void buffer_free(mexpo_buffer_t *buffer);
void buffer_reset(mexpo_buffer_t *buffer);

// Makes room for n more bytes plus the terminating NUL. When the storage must
// grow it doubles, or becomes need + 1024 when doubling is not enough.
// Returns 0, or -1 with "failed to expand buffer: out of memory" and the
// buffer untouched. A null buffer changes nothing and gives -1.
int buf_ensure_avail(mexpo_buffer_t *buffer, std::size_t n);

// All-or-nothing appends. A null source, zero count or empty text appends
// nothing and allocates nothing. The source must not lie inside the buffer.
int buf_append_str_len(mexpo_buffer_t *buffer, const char *bytes, std::size_t n);
int buf_append_char(mexpo_buffer_t *buffer, char c);
int buf_append_str(mexpo_buffer_t *buffer, const char *text);

// Room for n bytes at the end of the text, or null (message stored) when the
// storage cannot grow. Write exactly n bytes there, then call buf_commit.
inline char *buf_reserve(mexpo_buffer_t *buffer, std::size_t n) {
    if (buf_ensure_avail(buffer, n) != 0) return nullptr;
    return buffer->data + buffer->len;
}

inline void buf_commit(mexpo_buffer_t *buffer, std::size_t n) {
    buffer->len += n;
    buffer->data[buffer->len] = '\0';
}

}  // namespace mexpo

#endif
