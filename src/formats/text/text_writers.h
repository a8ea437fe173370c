// The writers of the text formats, shared by the text format's table and
// OpenMetrics': each writes in the words and number forms of the buffer's
// Format.
#ifndef MEXPO_SRC_FORMATS_TEXT_TEXT_WRITERS_H
#define MEXPO_SRC_FORMATS_TEXT_TEXT_WRITERS_H

#include "formats/format.h"

namespace mexpo {

extern const FormatWriters kTextWriters;

}  // namespace mexpo

#endif
