// Writing a text to a file that readers, node_exporter's textfile collector
// above all, see either as it was or as it is now, never in part.
#ifndef MEXPO_SRC_DELIVERY_TEXTFILE_H
#define MEXPO_SRC_DELIVERY_TEXTFILE_H

#include <sys/types.h>

#include <cstddef>

#include "core/error.h"

namespace mexpo {

// Writes text (len bytes) to path through a temporary file in the same
// directory: written whole, synced, given mode 0644 less the umask, renamed
// over path, and the directory synced. Checks first, with nothing written:
// the path (non-null, non-empty, not ending in '/', not a directory) and
// the text (no timestamp). Fails with one of the messages
//   msg::kTextfilePath, msg::kTextfileTimestamps, or
//   msg::kTextfileWrite with errno as the failing call left it; the
//   temporary file is then removed and the old file at path is untouched
//   (except when only the final sync of the directory failed: the new file
//   is then in place, though perhaps not yet on disk).
Status write_textfile(const char *text, std::size_t len, const char *path) noexcept;

// Writes all n bytes to fd with write_fn (write(2) but for tests), again
// after EINTR and after short writes. Returns 0, or -1 with errno as the
// failing write left it.
using write_function = ssize_t (*)(int fd, const void *bytes, std::size_t n);
int write_all(int fd, const char *bytes, std::size_t n, write_function write_fn) noexcept;

}  // namespace mexpo

#endif
