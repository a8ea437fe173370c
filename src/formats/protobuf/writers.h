// The protobuf format's writers (see formats/format.h for what each takes).
#ifndef MEXPO_SRC_FORMATS_PROTOBUF_WRITERS_H
#define MEXPO_SRC_FORMATS_PROTOBUF_WRITERS_H

#include <string>
#include <string_view>

#include "formats/format.h"

namespace mexpo::pb {

// family.cc: HELP or TYPE, which write or change the open family's header.
Status append_metadata(mexpo_buffer_t *buffer, const FamilyPlan &plan, std::string_view text);

// metrics.cc: one Metric per series, and HELP and TYPE.
extern const FormatWriters kProtobufWriters;
// A prepared series' labels as the Metric's LabelPair messages.
extern const BinaryLabelsForm kSeriesLabels;

// One Exemplar message after its length, appended to *render.
Status render_exemplar(const BufferStyle &style, const label_set_t &labels, const mexpo_exemplar_t &exemplar,
                       std::string *render);

}  // namespace mexpo::pb

#endif
