// Checks on a buffer's text before it leaves the process by a delivery path
// other than a scrape: a textfile for node_exporter's textfile collector, or
// a push to a Pushgateway. Both readers skip or refuse a text that holds a
// timestamp, and both read the text exposition format only.
//
// This file and text_checks.cc use nothing else of the library, so that the
// push library (push/) can compile the same source into its own objects,
// hidden there as here.
#ifndef MEXPO_SRC_DELIVERY_TEXT_CHECKS_H
#define MEXPO_SRC_DELIVERY_TEXT_CHECKS_H

#include <cstddef>

#include "mexpo.h"

namespace mexpo {

// Whether a sample line of text (len bytes, as this library writes them:
// "# ..." comment lines and "name{labels} value[ timestamp]" lines) has a
// timestamp after its value. Label values are skipped as quoted strings
// with their \\ and \" escapes, so spaces, '#' and '}' inside them are not
// taken for the end of the label block. Reads no byte past text + len.
bool text_has_timestamp(const char *text, std::size_t len) noexcept;

// Whether the buffer holds the text exposition format, the only one that
// node_exporter's textfile collector and the Pushgateway read: OpenMetrics
// and protobuf buffers do not. Asked through the exported function, which
// the push library can call too.
inline bool buffer_is_text_format(const mexpo_buffer_t *buffer) noexcept {
    return mexpo_buffer_format(buffer) == MEXPO_FORMAT_TEXT;
}

}  // namespace mexpo

#endif
