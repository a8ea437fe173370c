// Exemplars and created times, which OpenMetrics adds to counter and bucket
// lines:  name_total{labels} value # {exemplar labels} value[ timestamp]
// An exemplar's labels go through the label set like a line's, and it is
// rendered once into the family stage's scratch text, which the line
// description then copies.
#ifndef MEXPO_SRC_LINES_EXEMPLAR_H
#define MEXPO_SRC_LINES_EXEMPLAR_H

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "lines/line.h"
#include "mexpo.h"

namespace mexpo {

// Checks an exemplar (labels as a line's, then at most 128 code points of
// names and values, no '}' in a value, a value not above `bound`) and, when
// render is given, appends its text (" # {...} value[ timestamp]") to it.
Status check_exemplar(const mexpo_exemplar_t &exemplar, double bound, const LineStyle &style,
                      std::string *render);

// "name_created{labels} seconds\n"
template <typename Out>
void put_created_line(Out &out, std::string_view name, const label_set_t &labels,
                      const char *seconds, std::size_t seconds_len) {
    put_series_name(out, name, "_created", labels);
    out.byte(' ');
    out.text(seconds, seconds_len);
    out.byte('\n');
}

}  // namespace mexpo

#endif
