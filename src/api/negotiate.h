// The format a scrape is answered in, chosen from its Accept header among
// the text format, OpenMetrics and protobuf.
#ifndef MEXPO_SRC_API_NEGOTIATE_H
#define MEXPO_SRC_API_NEGOTIATE_H

#include "mexpo.h"

namespace mexpo {

// OpenMetrics when the header offers it (version 1.0.0, 0.0.1 or none) with
// a weight above 0 and at least the weight of every range the text format
// matches; TEXT otherwise, and for a NULL, empty or unreadable header.
// Reads the header up to its NUL and no further; allocates nothing.
mexpo_format_t negotiate(const char *accept);

// Among the formats whose MEXPO_FORMAT_MASK bits `formats` holds, the one
// of the highest weight above 0 that the header offers (ties: protobuf,
// OpenMetrics, text); TEXT when none is offered, and for a NULL, empty or
// unreadable header. Protobuf is offered only by name, with
// proto=io.prometheus.client.MetricFamily and encoding=delimited. negotiate
// is this among text and OpenMetrics. Reads and allocates as negotiate.
mexpo_format_t negotiate_among(const char *accept, unsigned formats);

}  // namespace mexpo

#endif
