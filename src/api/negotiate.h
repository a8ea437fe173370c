// The format a scrape is answered in, chosen from its Accept header, and
// the Content-Type that goes with each format.
#ifndef MEXPO_SRC_API_NEGOTIATE_H
#define MEXPO_SRC_API_NEGOTIATE_H

#include "mexpo.h"

namespace mexpo {

// OpenMetrics when the header offers it (version 1.0.0, 0.0.1 or none) with
// a weight above 0 and at least the weight of every range the text format
// matches; TEXT otherwise, and for a NULL, empty or unreadable header.
// Reads the header up to its NUL and no further; allocates nothing.
mexpo_format_t negotiate(const char *accept);

// MEXPO_CONTENT_TYPE or MEXPO_CONTENT_TYPE_OPENMETRICS; null for any other value.
const char *content_type(mexpo_format_t format);

}  // namespace mexpo

#endif
