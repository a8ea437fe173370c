/*
 * Plays a seeded random list of calls into two mexpo buffers, a plain line buffer and a text
 * exposition buffer, and compares what each does with a prediction. Generator builds Call values
 * and run() turns one into a library call. line_verdict() predicts the line buffer from the
 * arguments alone, while expect() also consults a family model that remembers the earlier calls.
 * The line buffer goes first because the text it adds is the raw material for the exposition
 * buffer's expected text. Buffers and model carry state from call to call, so the first mismatch
 * ends the sequence.
 */
#include "family_sequences.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "family_model.h"
#include "messages.h"
#include "mexpo.h"

namespace familyseq {

namespace {

using familymodel::Type;

// describe() uses these values as indexes into its table of names, so a new kind must take the
// same place in both. It also needs a branch in run(), line_verdict() and expect(), and a weight
// in chaotic() if it is to be drawn there.
enum class Kind {
    kHelp,
    kType,
    kSample,
    kGauge,
    kCounter,
    kHistogram,
    kSummary,
    kCounterExemplar,
    kHistogramExemplars,
    kUnit,
    kFinish,
    kReset,
};

struct Label {
    std::string name, value;
    // Sends a null pointer in the pair form and a bare null in the JSON form. For the identity of
    // a series it counts as an empty value, see label_set().
    bool null_value = false;
};
using Labels = std::vector<Label>;

struct Exemplar {
    Labels labels;
    double value = 0;
    std::int64_t timestamp_ms = 0;
};

// One call with every argument it takes; `json` gives the labels as a JSON
// text to the calls that have such a form.
struct Call {
    // Decides which of the fields below are read. The generator may fill fields that the kind
    // ignores, such as a timestamp on a gauge, so code that changes the kind of a copied call has
    // to clear them.
    Kind kind = Kind::kSample;
    bool json = false;
    std::string name;
    std::string help;
    bool help_null = false;
    mexpo_metric_type_t type = MEXPO_METRIC_UNTYPED;
    Labels labels;
    double value = 0;
    std::int64_t timestamp_ms = 0;
    std::vector<double> points;  // bounds or ranks
    // Cumulative, one for each bound and none for the +Inf bucket, whose count is `count`. run()
    // passes only the number of points, so this must be at least as long as `points`; the same
    // holds for `rank_values` in a summary.
    std::vector<std::uint64_t> counts;
    std::vector<double> rank_values;
    std::uint64_t count = 0;
    double sum = 0;
    std::int64_t created_ms = 0;
    // When false, a histogram call gets a null array instead of an array of null entries. When
    // true, `exemplars` must have points.size() + 1 entries.
    bool with_exemplars = false;
    std::vector<std::optional<Exemplar>> exemplars;  // a counter's one, or bucket_count + 1
    std::string unit;
    bool unit_null = false;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---- Running a call -----------------------------------------------------------

std::vector<mexpo_label_t> pairs_of(const Labels &labels) {
    // The pairs borrow the character data of `labels`, so they are valid only while that object
    // lives unchanged.
    std::vector<mexpo_label_t> pairs;
    for (const Label &l : labels) pairs.push_back({l.name.c_str(), l.null_value ? nullptr : l.value.c_str()});
    return pairs;
}

// Escapes just the quote, the backslash and the newline, which covers the special characters in
// the generator's label values. Other bytes pass through as they are, so UTF-8 text stays UTF-8.
std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string json_of(const Labels &labels) {
    std::string json = "{";
    for (const Label &l : labels) {
        // Only the opening brace is there before the first label, so a size above 1 means that a
        // comma is due.
        if (json.size() > 1) json += ',';
        json += json_string(l.name) + ":" + (l.null_value ? "null" : json_string(l.value));
    }
    return json + "}";
}

// Returns the library's own result, or 0 for a reset, which has none. Both label forms are built
// for every call and the branch picks one, so a call can be replayed on several buffers with
// identical arguments.
int run(const Call &c, mexpo_buffer_t *b) {
    const std::vector<mexpo_label_t> pairs = pairs_of(c.labels);
    const std::string json = json_of(c.labels);
    const char *name = c.name.c_str();
    const char *help = c.help_null ? nullptr : c.help.c_str();
    // The exemplars' label arrays and structs, alive for the call.
    std::vector<std::vector<mexpo_label_t>> exemplar_pairs;
    std::vector<mexpo_exemplar_t> exemplars;
    std::vector<const mexpo_exemplar_t *> exemplar_ptrs;
    // exemplar_ptrs keeps addresses of elements of `exemplars`. Without the reserve a later
    // push_back could reallocate and leave those pointers dangling.
    exemplar_pairs.reserve(c.exemplars.size());
    exemplars.reserve(c.exemplars.size());
    for (const auto &e : c.exemplars) {
        // A missing exemplar still takes its slot as a null pointer, so that the index in the
        // array goes on matching the index of the bucket.
        if (!e) {
            exemplar_ptrs.push_back(nullptr);
            continue;
        }
        exemplar_pairs.push_back(pairs_of(e->labels));
        exemplars.push_back({exemplar_pairs.back().data(), exemplar_pairs.back().size(), e->value, e->timestamp_ms});
        exemplar_ptrs.push_back(&exemplars.back());
    }
    // Both structs are filled for every kind and merely point into the call. For kinds without
    // points they have a size of zero and are not passed on.
    const mexpo_histogram_t histogram = {c.points.data(), c.counts.data(), c.points.size(), c.count, c.sum};
    const mexpo_summary_t summary = {c.points.data(), c.rank_values.data(), c.points.size(), c.count, c.sum};
    switch (c.kind) {
        case Kind::kHelp: return mexpo_emit_help(b, name, help);
        case Kind::kType: return mexpo_emit_type(b, name, c.type);
        case Kind::kSample:
            return c.json ? mexpo_emit_sample(b, name, json.c_str(), c.value, c.timestamp_ms)
                          : mexpo_emit_sample_labels(b, name, pairs.data(), pairs.size(), c.value, c.timestamp_ms);
        case Kind::kGauge:
            return c.json ? mexpo_emit_gauge(b, name, help, json.c_str(), c.value)
                          : mexpo_emit_gauge_labels(b, name, help, pairs.data(), pairs.size(), c.value);
        case Kind::kCounter:
            return c.json ? mexpo_emit_counter(b, name, help, json.c_str(), c.value)
                          : mexpo_emit_counter_labels(b, name, help, pairs.data(), pairs.size(), c.value);
        case Kind::kHistogram:
            return c.json ? mexpo_emit_histogram(b, name, json.c_str(), &histogram)
                          : mexpo_emit_histogram_labels(b, name, pairs.data(), pairs.size(), &histogram);
        case Kind::kSummary:
            return c.json ? mexpo_emit_summary(b, name, json.c_str(), &summary)
                          : mexpo_emit_summary_labels(b, name, pairs.data(), pairs.size(), &summary);
        case Kind::kCounterExemplar:
            // No entry at all and an empty entry both reach the library as a null exemplar.
            return mexpo_emit_counter_exemplar(b, name, pairs.data(), pairs.size(), c.value, c.created_ms,
                                               exemplar_ptrs.empty() ? nullptr : exemplar_ptrs[0]);
        case Kind::kHistogramExemplars:
            return mexpo_emit_histogram_exemplars(b, name, pairs.data(), pairs.size(), &histogram, c.created_ms,
                                                  c.with_exemplars ? exemplar_ptrs.data() : nullptr);
        case Kind::kUnit: return mexpo_emit_unit(b, name, c.unit_null ? nullptr : c.unit.c_str());
        case Kind::kFinish: return mexpo_finish(b);
        case Kind::kReset: mexpo_buffer_reset(b); return 0;
    }
    return 0;
}

// ---- The arguments' own faults, in the order mexpo.h gives the checks ------

bool is_metric_name(const std::string &name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // A digit is accepted anywhere but in first place, so "0bad" fails at index 0. The colon
        // is valid here but not in a label name.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
                  (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

bool is_label_name(const std::string &name) {
    // "__name__" has valid characters but is refused, since Prometheus keeps that label for the
    // metric name itself.
    if (name.empty() || name == "__name__") return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Checks every name for validity before looking for duplicates, so two labels both called "1x"
// give the invalid name message and not the duplicate one. `json` picks the wording, as the two
// label forms report the same fault with different messages.
const char *labels_fault(const Labels &labels, bool json) {
    for (const Label &l : labels) {
        if (!is_label_name(l.name)) return json ? messages::kInvalidLabelName : messages::kInvalidPairName;
    }
    std::vector<std::string> names;
    for (const Label &l : labels) names.push_back(l.name);
    // Sorting a copy of the names puts equal ones side by side, where adjacent_find sees them; the
    // labels themselves keep their order.
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end())
        return json ? messages::kDuplicateLabelName : messages::kDuplicatePairName;
    return nullptr;
}

bool has_label(const Labels &labels, const char *name) {
    return std::any_of(labels.begin(), labels.end(), [&](const Label &l) { return l.name == name; });
}

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const std::string &text) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // The length follows from the first byte. C0 and C1 could only start overlong forms and
        // bytes from F5 on would exceed U+10FFFF, so they get 0, as do stray continuation bytes.
        std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        // Also catches a sequence cut off by the end of the text: in "caf\xe9" the last byte asks
        // for three bytes and one is left.
        if (n == 0 || i + n > text.size()) return false;
        // The shift leaves the payload bits of the first byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
        std::uint32_t cp = n == 1 ? c : c & (0x7Fu >> n);
        for (std::size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        // The smallest code point that needs n bytes, indexed by n. E0 80 80 decodes to 0, which
        // is below 0x800, and is refused as overlong.
        static const std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += n;
    }
    return true;
}

// A bound or rank as the text format writes it: 14 significant digits.
std::string fourteen(double value) {
    char text[64];
    // Adding 0.0 turns a negative zero into a positive one, so -0.0 gives "0" and not "-0".
    std::snprintf(text, sizeof text, "%.14g", value + 0.0);
    return text;
}

// Bounds are checked completely before counts, so a call with both faults is expected to report
// the bounds. An empty list of bounds is valid.
const char *histogram_fault(const Call &c) {
    for (std::size_t i = 0; i < c.points.size(); ++i) {
        if (!std::isfinite(c.points[i])) return messages::kInvalidBounds;
        // Rising as numbers is not enough: two bounds with the same 14-digit text would give two
        // bucket lines with the same `le`, hence the same series twice. The negated comparison
        // covers equal and falling bounds alike.
        if (i > 0 && (!(c.points[i - 1] < c.points[i]) || fourteen(c.points[i - 1]) == fourteen(c.points[i])))
            return messages::kInvalidBounds;
    }
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
        // The last bucket is compared with the total, which stands for the +Inf bucket. Counts 1,
        // 3 with a total of 3 pass; counts 5, 3 fail at the first step.
        std::uint64_t next = i + 1 < c.counts.size() ? c.counts[i + 1] : c.count;
        if (next < c.counts[i]) return messages::kCountsDecrease;
    }
    return nullptr;
}

const char *summary_fault(const Call &c) {
    for (std::size_t i = 0; i < c.points.size(); ++i) {
        double q = c.points[i];
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        if (!(q >= 0 && q <= 1)) return messages::kInvalidQuantiles;
        // 0.5 and 0.5000000000000001 do rise, but both are written as "0.5", so the pair is
        // refused.
        if (i > 0 && (!(c.points[i - 1] < q) || fourteen(c.points[i - 1]) == fourteen(q)))
            return messages::kInvalidQuantiles;
    }
    return nullptr;
}

// An exemplar's labels as a line's (the pair messages), then at most 128
// code points of names and values, no '}' in a value (the library's own
// rule: OpenMetrics' reference parser ends the labels there), and a value
// not above its bucket's bound.
const char *exemplar_fault(const Exemplar &e, double bound) {
    if (const char *fault = labels_fault(e.labels, false)) return fault;
    std::size_t points = 0;
    for (const Label &l : e.labels) {
        // Bytes are enough for the name because labels_fault() has already limited it to ASCII. In
        // the value just the bytes that are not UTF-8 continuations count, which gives code
        // points: "caf\xc3\xa9" is 4, not 5.
        points += l.name.size();
        for (char ch : l.value) points += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
        if (l.value.find('}') != std::string::npos) return messages::kInvalidExemplar;
    }
    // Exactly 128 points and a value equal to the bound are both accepted. A NaN value passes as
    // well, since it compares as not above anything.
    if (points > 128 || e.value > bound) return messages::kInvalidExemplar;
    return nullptr;
}

// Whether the name ends in "_<unit>".
bool ends_with_unit(const std::string &name, const std::string &unit) {
    // The strict size comparison guarantees a character before the unit, so the index in the
    // second line cannot wrap around. "x_seconds" with "seconds" finds its underscore at index 1.
    return name.size() > unit.size() && name.compare(name.size() - unit.size(), unit.size(), unit) == 0 &&
           name[name.size() - unit.size() - 1] == '_';
}

const char *unit_fault(const Call &c) {
    if (c.unit_null || c.unit.empty()) return messages::kInvalidUnit;
    for (char ch : c.unit) {
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                  ch == ':';
        if (!ok) return messages::kInvalidUnit;
    }
    std::string family = c.name;
    // A counter may carry its unit before "_total", so the name is tried with and without that
    // ending. "x_seconds_total" matches "seconds" once shortened, while "c_total" matches the unit
    // "total" as it stands.
    if (family.size() >= 6 && family.compare(family.size() - 6, 6, "_total") == 0) family.resize(family.size() - 6);
    if (!ends_with_unit(c.name, c.unit) && !ends_with_unit(family, c.unit)) return messages::kInvalidUnit;
    return nullptr;
}

// Null and empty help count the same: a gauge or counter call then writes no HELP line, and the
// first check of its name is the one made for TYPE.
bool help_given(const Call &c) { return !c.help_null && !c.help.empty(); }

// The fault of a series call's arguments found before its family is known
// (all of them but a histogram's exemplars).
const char *series_early_fault(const Call &c) {
    // The order of these checks decides which message wins when several arguments are bad: name,
    // labels, reserved label, then the numbers or the exemplar. Each step relies on the ones
    // before it having passed.
    if (!is_metric_name(c.name)) return messages::kInvalidName;
    if (const char *fault = labels_fault(c.labels, c.json)) return fault;
    switch (c.kind) {
        case Kind::kHistogram:
        case Kind::kHistogramExemplars:
            // Each bucket line gets an `le` of its own, so one from the caller would appear twice.
            // "quantile" is reserved in a summary for the same reason.
            if (has_label(c.labels, "le")) return messages::kReservedLe;
            return histogram_fault(c);
        case Kind::kSummary:
            if (has_label(c.labels, "quantile")) return messages::kReservedQuantile;
            return summary_fault(c);
        case Kind::kCounterExemplar:
            // A counter has no buckets, so an infinite bound switches off the check of the
            // exemplar's value and leaves the label rules.
            return c.exemplars.empty() || !c.exemplars[0] ? nullptr : exemplar_fault(*c.exemplars[0], kInf);
        default: return nullptr;
    }
}

// Kept apart from series_early_fault() because the exposition buffer is expected to look at the
// family first. expect() hands this result to the model, which places it among its own refusals;
// the line buffer knows no families and reports it straight after the early faults.
const char *histogram_exemplars_fault(const Call &c) {
    if (c.kind != Kind::kHistogramExemplars || !c.with_exemplars) return nullptr;
    for (std::size_t i = 0; i < c.exemplars.size(); ++i) {
        // The entry after the last bound belongs to the +Inf bucket, which no value exceeds. With
        // bounds 0.25 and 1, entry 1 is held to 1 and entry 2 to infinity.
        double bound = i < c.points.size() ? c.points[i] : kInf;
        if (c.exemplars[i]) {
            if (const char *fault = exemplar_fault(*c.exemplars[i], bound)) return fault;
        }
    }
    return nullptr;
}

// What the line buffer does: its refusal (nullptr: none) and, for a gauge
// or counter, how many of its lines it keeps when refused.
struct LineVerdict {
    const char *fault = nullptr;
    // An upper limit on what a refused call may leave behind. It stays 0 for the kinds that must
    // leave nothing, and has no meaning when there is no fault.
    std::size_t kept_lines = 0;
};

LineVerdict line_verdict(const Call &c) {
    switch (c.kind) {
        case Kind::kHelp:
            if (!is_metric_name(c.name)) return {messages::kInvalidNameHelp};
            if (!is_utf8(c.help)) return {messages::kHelpNotUtf8};
            return {};
        case Kind::kType:
            if (!is_metric_name(c.name)) return {messages::kInvalidNameType};
            return {};
        case Kind::kSample:
            if (!is_metric_name(c.name)) return {messages::kInvalidName};
            return {labels_fault(c.labels, c.json)};
        case Kind::kGauge:
        case Kind::kCounter:
            // With help the HELP line comes first, so a bad name is reported in its wording;
            // without help the TYPE line is the first to notice.
            if (help_given(c)) {
                if (!is_metric_name(c.name)) return {messages::kInvalidNameHelp};
                if (!is_utf8(c.help)) return {messages::kHelpNotUtf8};
            } else if (!is_metric_name(c.name)) {
                return {messages::kInvalidNameType};
            }
            // Bad labels show up only at the sample, after the metadata lines are already written.
            // A gauge with help "Help." and a label "1x" keeps HELP and TYPE, so 2 lines; without
            // help it keeps 1.
            return {labels_fault(c.labels, c.json), help_given(c) ? 2u : 1u};
        case Kind::kHistogram:
        case Kind::kHistogramExemplars:
        case Kind::kSummary:
        case Kind::kCounterExemplar:
            if (const char *fault = series_early_fault(c)) return {fault};
            return {histogram_exemplars_fault(c)};
        case Kind::kUnit:
            if (!is_metric_name(c.name)) return {messages::kInvalidName};
            return {unit_fault(c)};
        case Kind::kFinish:
        case Kind::kReset: return {};
    }
    return {};
}

// ---- The series a call writes ---------------------------------------------------

familymodel::LabelSet label_set(const Labels &labels) {
    familymodel::LabelSet set;
    // A null value and an empty one become the same entry, so two calls that differ only in this
    // give the same key and count as a repeated series.
    for (const Label &l : labels) set.emplace_back(l.name, l.null_value ? "" : l.value);
    return set;
}

// Gives the key of every sample line the call would write, in writing order, so that the model can
// detect a clash with any of them. A histogram with bounds 0.25, 1 and 2.5 yields six: four
// buckets, then the sum and the count.
std::vector<std::string> series_keys(const Call &c) {
    using familymodel::series_key;
    const familymodel::LabelSet base = label_set(c.labels);
    auto with = [&](const char *name, const std::string &value) {
        familymodel::LabelSet set = base;
        set.emplace_back(name, value);
        return set;
    };
    std::vector<std::string> keys;
    switch (c.kind) {
        case Kind::kHistogram:
        case Kind::kHistogramExemplars:
            // The label value must be the text that gets written, not the number, because series
            // are told apart by text.
            for (double bound : c.points) keys.push_back(series_key(c.name + "_bucket", with("le", fourteen(bound))));
            keys.push_back(series_key(c.name + "_bucket", with("le", "+Inf")));
            keys.push_back(series_key(c.name + "_sum", base));
            keys.push_back(series_key(c.name + "_count", base));
            break;
        case Kind::kSummary:
            for (double rank : c.points) keys.push_back(series_key(c.name, with("quantile", fourteen(rank))));
            keys.push_back(series_key(c.name + "_sum", base));
            keys.push_back(series_key(c.name + "_count", base));
            break;
        default: keys.push_back(series_key(c.name, base)); break;
    }
    return keys;
}

// Meant for the four series kinds alone; the counter exemplar call is the one that reaches the
// default.
Type series_type(Kind kind) {
    switch (kind) {
        case Kind::kHistogram:
        case Kind::kHistogramExemplars: return Type::kHistogram;
        case Kind::kSummary: return Type::kSummary;
        default: return Type::kCounter;
    }
}

// Counts newlines and cuts after the last one wanted. Zero lines give an empty string, and a text
// with fewer lines comes back whole, which lets callers use it as a test for "at most this many
// lines".
std::string first_lines(const std::string &text, std::size_t lines) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < lines; ++i) {
        std::size_t nl = text.find('\n', end);
        if (nl == std::string::npos) return text;
        end = nl + 1;
    }
    return text.substr(0, end);
}

// Copies by length, so the result is a snapshot that later calls on the buffer cannot change.
std::string text_of(const mexpo_buffer_t *b) { return std::string(mexpo_buffer_data(b), mexpo_buffer_len(b)); }

// What the exposition buffer must do with a call, from the model (which it
// updates as the buffer must have changed).
struct Expectation {
    const char *refusal = nullptr;
    // Stays empty for a refused call, because the exposition buffer is held to all or nothing
    // where the line buffer may keep metadata lines.
    std::string appended;
    bool differs = false;  // accepted, but not with the line buffer's text
};

// Info, stateset and gauge histogram: types of OpenMetrics only.
bool type_index_outside_text(mexpo_metric_type_t type) {
    return type == MEXPO_METRIC_INFO || type == MEXPO_METRIC_STATESET || type == MEXPO_METRIC_GAUGEHISTOGRAM;
}

// Advances the model, so it must be called exactly once for each call of the sequence other than a
// reset. `line` and `line_added` have to come from the same call on the line buffer; `scratch` is
// a work buffer whose contents are overwritten.
Expectation expect(const Call &c, familymodel::TextExposition &model, const LineVerdict &line,
                   const std::string &line_added, mexpo_buffer_t *scratch) {
    Expectation e;
    // Handled before the finished check because the model itself judges a repeated finish. A
    // finish that is accepted is expected to add no text.
    if (c.kind == Kind::kFinish) {
        e.refusal = model.finish();
        return e;
    }
    // Takes precedence over faults in the arguments: once the exposition is finished, even a call
    // with a bad name gets this message.
    if (model.finished()) {
        e.refusal = messages::kBufferFinished;
        return e;
    }
    const std::string key = familymodel::series_key(c.name, label_set(c.labels));
    switch (c.kind) {
        case Kind::kHelp: e.refusal = line.fault ? line.fault : model.help(c.name); break;
        case Kind::kType:
            // The model is asked only when the arguments are valid, since asking also records the
            // line; a call refused for its arguments must leave no trace in it.
            e.refusal = line.fault ? line.fault : model.type(c.name, c.type);
            // A line buffer writes "untyped" for the types the text format
            // lacks; the family is kept as their nearest type.
            if (e.refusal == nullptr && type_index_outside_text(c.type)) {
                e.appended = "# TYPE " + c.name + " " + familymodel::type_word(familymodel::kept_type(c.type)) + "\n";
                e.differs = true;
                return e;
            }
            break;
        case Kind::kSample: e.refusal = line.fault ? line.fault : model.sample(c.name, key); break;
        case Kind::kUnit: e.refusal = line.fault; break;
        case Kind::kGauge:
        case Kind::kCounter: {
            const Type type = c.kind == Kind::kGauge ? Type::kGauge : Type::kCounter;
            // The family is already in a state where the one-call form adds a single sample. Help
            // is not looked at on this path, so bad help text is no reason to refuse here.
            if (model.takes_sample_only(c.name, type)) {
                // Only the sample: what a line buffer writes for it alone.
                e.refusal = labels_fault(c.labels, c.json);
                if (e.refusal == nullptr) e.refusal = model.sample(c.name, key);
                if (e.refusal == nullptr) {
                    Call alone = c;
                    alone.kind = Kind::kSample;
                    // The gauge and counter calls take no timestamp, but the generator may have
                    // set one. Left in place, it would be passed to the sample call and written
                    // into the expected line.
                    alone.timestamp_ms = 0;
                    mexpo_buffer_reset(scratch);
                    if (run(alone, scratch) == 0) e.appended = text_of(scratch);
                    e.differs = true;
                }
                break;
            }
            // HELP, TYPE and the sample, all or nothing: a refused step
            // leaves the buffer (and the model) as before the first.
            const familymodel::TextExposition before = model;
            std::size_t kept = 0;
            const bool with_help = help_given(c);
            if (with_help) {
                if (!is_metric_name(c.name)) e.refusal = messages::kInvalidNameHelp;
                else if (!is_utf8(c.help)) e.refusal = messages::kHelpNotUtf8;
                else e.refusal = model.help(c.name);
                if (e.refusal == nullptr) ++kept;
            }
            // Each step runs only if the one before was accepted, so the first refusal is the one
            // reported, in the order HELP, TYPE, sample.
            if (e.refusal == nullptr) {
                e.refusal = is_metric_name(c.name) ? model.type(c.name, c.kind == Kind::kGauge ? MEXPO_METRIC_GAUGE
                                                                                            : MEXPO_METRIC_COUNTER)
                                                   : messages::kInvalidNameType;
                if (e.refusal == nullptr) ++kept;
            }
            if (e.refusal == nullptr) {
                e.refusal = labels_fault(c.labels, c.json);
                if (e.refusal == nullptr) e.refusal = model.sample(c.name, key);
                if (e.refusal == nullptr) ++kept;
            }
            if (e.refusal != nullptr) {
                // Undoes the steps that did succeed. If help was accepted and the type then
                // refused, the model would otherwise remember a HELP line that the buffer does not
                // have.
                model = before;
                break;
            }
            // Here no step was refused, so `kept` is the full number of lines, 3 with help and 2
            // without.
            e.appended = first_lines(line_added, kept);
            break;
        }
        case Kind::kHistogram:
        case Kind::kHistogramExemplars:
        case Kind::kSummary:
        case Kind::kCounterExemplar: {
            if (const char *fault = series_early_fault(c)) {
                e.refusal = fault;
                break;
            }
            bool writes_type = false;
            // The late exemplar fault goes in as an argument so that the model can weigh it after
            // its own family checks. writes_type comes back true when the buffer has to put a TYPE
            // line in front of the series.
            e.refusal = model.series(c.name, series_type(c.kind), series_keys(c), histogram_exemplars_fault(c),
                                     &writes_type);
            if (e.refusal == nullptr && writes_type) {
                e.appended = "# TYPE " + c.name + " " + familymodel::type_word(series_type(c.kind)) + "\n";
                e.differs = true;
            }
            break;
        }
        case Kind::kFinish:
        case Kind::kReset: break;
    }
    // The common case: the exposition buffer adds what the line buffer added, after the TYPE line
    // if one was set above. Gauges and counters are left out because their branch has already
    // stored the full text.
    if (e.refusal == nullptr && c.kind != Kind::kGauge && c.kind != Kind::kCounter) e.appended += line_added;
    return e;
}

// The result goes into a failure message, so null and empty are kept apart for help and for label
// values.
std::string describe(const Call &c) {
    static const char *const kKinds[] = {"help", "type", "sample", "gauge", "counter", "histogram", "summary",
                                         "counter_exemplar", "histogram_exemplars", "unit", "finish", "reset"};
    std::string out = std::string(kKinds[static_cast<int>(c.kind)]) + (c.json ? "(json)" : "") + " " + c.name;
    if (c.kind == Kind::kType) out += " type " + std::to_string(static_cast<int>(c.type));
    if (c.kind == Kind::kHelp || c.kind == Kind::kGauge || c.kind == Kind::kCounter)
        out += c.help_null ? " help NULL" : " help \"" + c.help + "\"";
    if (!c.labels.empty()) {
        out += " {";
        for (const Label &l : c.labels) out += l.name + "=" + (l.null_value ? "NULL" : "\"" + l.value + "\"") + " ";
        out += "}";
    }
    return out;
}

// ---- Random calls -----------------------------------------------------------------

class Generator {
public:
    // Every random decision draws from rng_, so the seed alone repeats a sequence with the same
    // library. Adding, dropping or reordering a draw changes what all known seeds produce.
    // std::shuffle is not specified to the last detail, so another standard library may order the
    // names differently.
    explicit Generator(std::uint64_t seed) : rng_(seed) {
        static const char *const kBases[] = {"a", "b", "h", "s", "c_total", "up", "x_seconds", "lat"};
        std::vector<std::string> bases(std::begin(kBases), std::end(kBases));
        std::shuffle(bases.begin(), bases.end(), rng_);
        // Keeps three to five of the eight names. A small pool makes calls meet in the same family
        // often, which is where the model's rules apply.
        bases.resize(3 + pick(3));
        bases_ = bases;
    }

    // Gives 0 to n - 1; n must be above zero, as it is the divisor.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    bool chance(int percent) { return pick(100) < percent; }

    // Often the name of the call before, so that families get several
    // lines and series repeat; else any name of the pool.
    std::string name() {
        if (!last_name_.empty() && chance(45)) return last_name_;
        last_name_ = any_name();
        return last_name_;
    }

    std::string any_name() {
        // About 3 names in 100 are invalid, 67 are plain and 30 get a suffix. The suffixed ones
        // can collide with the series of another family, as "h_sum" does with a histogram "h".
        int r = pick(100);
        if (r < 3) return "0bad";
        const std::string &base = bases_[static_cast<std::size_t>(pick(static_cast<int>(bases_.size())))];
        if (r < 70) return base;
        static const char *const kSuffixes[] = {"_bucket", "_sum", "_count", "_total", "_created"};
        return base + kSuffixes[pick(5)];
    }

    Label label(const char *name) {
        // Repeated entries raise the odds of equal values and so of repeated series. The last two
        // test multi-byte text and the three characters that need escaping.
        static const char *const kValues[] = {"1", "2", "1", "2", "", "caf\xc3\xa9", "q\"b\\s\nn"};
        Label l{name, kValues[pick(7)]};
        if (chance(8)) {
            l.value.clear();
            l.null_value = true;
        }
        return l;
    }

    Labels labels() {
        Labels labels;
        // The second draw happens only if the first fails, so the shares are 35 percent for no
        // label, about 45 for one and about 20 for two.
        int n = pick(100) < 35 ? 0 : pick(100) < 70 ? 1 : 2;
        for (int i = 0; i < n; ++i) {
            int r = pick(100);
            const char *name = r < 4 ? "le" : r < 8 ? "quantile" : r < 10 ? "1x" : r % 2 == 0 ? "a" : "b";
            // Mostly steers the second label away from the first one's name. The remaining fifth
            // of such cases keeps the duplicate, so that its message is exercised too.
            if (i == 1 && labels[0].name == name && chance(80)) name = labels[0].name == "a" ? "b" : "a";
            labels.push_back(label(name));
        }
        return labels;
    }

    double value() {
        // Besides the values that are not finite, the two large numbers need more than 14 digits,
        // so a sample value shortened like a bound would show up as a difference in the text.
        static const double kValues[] = {0, 1, 2.5, -3, 0.1, 1e15 + 0.3, 123456789012345.0, kNaN, kInf, -kInf};
        return kValues[pick(10)];
    }

    void help(Call *c) {
        static const char *const kHelps[] = {"Help.", "", "back\\slash and\nline", "caf\xc3\xa9 \xe2\x98\x83", "Help."};
        // Null help leaves the text empty, which line_verdict() relies on when it checks the text
        // without looking at the flag.
        if (chance(10)) {
            c->help_null = true;
        } else if (chance(5)) {
            c->help = "caf\xe9";  // not UTF-8
        } else {
            c->help = kHelps[pick(5)];
        }
    }

    mexpo_metric_type_t type() {
        // Repeats set the odds. The numbers are cast unchecked, so values such as 42 and -1 also
        // reach both the library and the model, which have to agree on them.
        static const int kTypes[] = {0, 1, 1, 2, 2, 2, 3, 3, 4, 4, 5, 6, 7, 42, -1};
        return static_cast<mexpo_metric_type_t>(kTypes[pick(15)]);
    }

    void histogram(Call *c) {
        switch (pick(10)) {
            // No bounds at all is a valid histogram with just the +Inf bucket.
            case 0: break;
            case 1:
            case 2: c->points = {1}; break;
            case 3:
            case 4:
            case 5: c->points = {0.25, 1, 2.5}; break;
            case 6: c->points = {-1, 0}; break;
            case 7: c->points = {1, 1}; break;            // not rising
            case 8: c->points = {0.1 + 0.2, 0.3}; break;  // one text for two numbers
            default: c->points = {0.5, 1}; break;
        }
        // Builds cumulative counts from a running total. A start of 1 and steps of 2 and 0 over
        // two bounds give counts 1 and 3 and a total of 3, so the counts do not decrease unless
        // the next step spoils them.
        std::uint64_t total = static_cast<std::uint64_t>(pick(3));
        for (std::size_t i = 0; i < c->points.size(); ++i) {
            c->counts.push_back(total);
            total += static_cast<std::uint64_t>(pick(4));
        }
        if (c->counts.size() == 2 && chance(15)) c->counts[0] = c->counts[1] + 2;  // counts that decrease
        c->count = total;
        c->sum = value();
    }

    void summary(Call *c) {
        switch (pick(8)) {
            case 0: break;
            case 1:
            case 2: c->points = {0.5}; break;
            case 3:
            case 4:
            case 5: c->points = {0.5, 0.9, 0.99}; break;
            // One half has ranks that rise but share the text "0.5", the other ranks that fall;
            // both are refused with the same message.
            case 6: c->points = chance(50) ? std::vector<double>{0.5, 0.5000000000000001} : std::vector<double>{0.9, 0.5};
                break;
            default: c->points = {1.5}; break;
        }
        for (std::size_t i = 0; i < c->points.size(); ++i) c->rank_values.push_back(value());
        c->count = static_cast<std::uint64_t>(pick(1000));
        c->sum = value();
    }

    Exemplar exemplar(double bound, bool faults) {
        // Starts out valid: half a unit below a finite bound, or 7 where there is none. With
        // `faults` false it is returned like that, which whole() depends on.
        Exemplar e{{{"trace_id", "abc"}}, std::isinf(bound) ? 7 : bound - 0.5, chance(50) ? 1700000000123 : 0};
        if (!faults || !chance(20)) return e;
        switch (pick(5)) {
            case 0: e.labels[0].value = std::string(121, 'x'); break;  // 129 code points with the name
            case 1: e.labels[0].value = "a}b"; break;
            case 2: e.labels.push_back({"trace_id", "again"}); break;
            case 3: e.labels[0].name = "1x"; break;
            // With an infinite bound no value is too high, so this case leaves the exemplar valid.
            default: e.value = std::isinf(bound) ? 7 : bound + 1; break;
        }
        return e;
    }

    // A call of a sequence of `length`; `at` is its place, as only the last
    // quarter finishes the exposition.
    Call chaotic(std::size_t at, std::size_t length) {
        Call c;
        static const struct {
            Kind kind;
            int weight;
        } kWeights[] = {{Kind::kHelp, 9},      {Kind::kType, 10},           {Kind::kSample, 16},
                        {Kind::kGauge, 9},     {Kind::kCounter, 6},         {Kind::kHistogram, 9},
                        {Kind::kSummary, 5},   {Kind::kCounterExemplar, 6}, {Kind::kHistogramExemplars, 6},
                        {Kind::kUnit, 4},      {Kind::kFinish, 1},          {Kind::kReset, 1}};
        // 82 is the sum of the weights and must change with them. A draw of 20 passes help (11
        // left) and type (1 left) and lands on sample.
        int r = pick(82);
        for (const auto &w : kWeights) {
            if (r < w.weight) {
                c.kind = w.kind;
                break;
            }
            r -= w.weight;
        }
        // An early finish would turn the rest of the sequence into refusals. Of 40 calls, a finish
        // at places 0 to 29 becomes a sample and one from 30 on stays.
        if (c.kind == Kind::kFinish && at * 4 < length * 3) c.kind = Kind::kSample;
        c.name = name();
        // Set only for kinds that have a JSON form in run(). The flag also picks the label
        // messages in labels_fault(), so setting it on another kind would predict the wrong
        // wording.
        c.json = chance(30) && (c.kind == Kind::kSample || c.kind == Kind::kGauge || c.kind == Kind::kCounter ||
                                c.kind == Kind::kHistogram || c.kind == Kind::kSummary);
        c.labels = labels();
        c.value = value();
        c.timestamp_ms = chance(20) ? 1700000000123 : chance(5) ? -1 : 0;
        c.created_ms = chance(50) ? 1700000000000 : 0;
        switch (c.kind) {
            case Kind::kHelp:
            case Kind::kGauge:
            case Kind::kCounter: help(&c); break;
            case Kind::kType: c.type = type(); break;
            case Kind::kHistogram: histogram(&c); break;
            case Kind::kHistogramExemplars:
                histogram(&c);
                c.with_exemplars = chance(80);
                if (c.with_exemplars) {
                    // Runs one past the bounds to give the +Inf bucket its entry, and adds an
                    // empty one where no exemplar is drawn so that the positions stay aligned.
                    for (std::size_t i = 0; i <= c.points.size(); ++i) {
                        if (chance(50)) c.exemplars.emplace_back(exemplar(i < c.points.size() ? c.points[i] : kInf, true));
                        else c.exemplars.emplace_back();
                    }
                }
                break;
            case Kind::kSummary: summary(&c); break;
            case Kind::kCounterExemplar:
                if (chance(70)) c.exemplars.emplace_back(exemplar(kInf, true));
                break;
            case Kind::kUnit: {
                static const char *const kUnits[] = {"seconds", "bytes", "total", "", "bad unit", "seconds"};
                if (chance(8)) c.unit_null = true;
                else c.unit = kUnits[pick(6)];
                break;
            }
            default: break;
        }
        return c;
    }

    // Families one after the other, each whole: every argument valid.
    std::vector<Call> whole(std::size_t calls) {
        std::vector<Call> out;
        std::vector<std::string> bases = bases_;
        for (const std::string &family : bases) {
            // Checked between families only, so the last family is still completed and the list
            // may end up longer than `calls`.
            if (out.size() >= calls) break;
            const int kind = pick(6);
            const int series = 1 + pick(4);
            // The number in label "i" differs for every series of the family, so none repeats
            // whatever the optional second label holds. It overwrites name, labels, json, value
            // and help, so callers set those afterwards, while fields such as points and exemplars
            // survive from before.
            auto labelled = [&](Call c, int i) {
                c.name = family;
                c.labels = {{"i", std::to_string(i)}};
                if (chance(40)) c.labels.push_back(label("a"));
                if (chance(50)) std::swap(c.labels.front(), c.labels.back());
                c.json = chance(30) && c.kind != Kind::kCounterExemplar && c.kind != Kind::kHistogramExemplars;
                c.value = value();
                c.help = "Help.";
                return c;
            };
            auto metadata = [&](mexpo_metric_type_t type, bool help_first) {
                Call help_line;
                help_line.kind = Kind::kHelp;
                help_line.name = family;
                help(&help_line);
                // help() can return null or broken text, which is replaced here because this mode
                // must not contain a faulty argument.
                if (help_line.help_null || !is_utf8(help_line.help)) help_line.help = "Help.";
                Call type_line;
                type_line.kind = Kind::kType;
                type_line.name = family;
                type_line.type = type;
                if (help_first) out.push_back(help_line);
                out.push_back(type_line);
                if (!help_first && chance(50)) out.push_back(help_line);
            };
            switch (kind) {
                case 0:
                case 1: {  // the one-call gauge or counter, then samples of its family
                    Call first;
                    first.kind = kind == 0 ? Kind::kGauge : Kind::kCounter;
                    out.push_back(labelled(first, 0));
                    // Empty help makes the call write TYPE and the sample without a HELP line.
                    if (chance(50)) out.back().help.clear();
                    for (int i = 1; i < series; ++i) {
                        Call next;
                        // Only a counter family may continue with the exemplar call, as that call
                        // writes a counter series; a gauge goes on with plain samples.
                        next.kind = kind == 1 && chance(50) ? Kind::kCounterExemplar : Kind::kSample;
                        if (next.kind == Kind::kCounterExemplar && chance(50))
                            next.exemplars.emplace_back(exemplar(kInf, false));
                        out.push_back(labelled(next, i));
                        if (chance(30)) out.back().timestamp_ms = 1700000000123;
                    }
                    break;
                }
                case 2: {  // untyped samples, with or without metadata
                    if (chance(50)) metadata(MEXPO_METRIC_UNTYPED, chance(50));
                    for (int i = 0; i < series; ++i) {
                        Call next;
                        next.kind = Kind::kSample;
                        out.push_back(labelled(next, i));
                    }
                    break;
                }
                case 3:
                case 4: {  // histogram or summary series after their metadata
                    metadata(kind == 3 ? MEXPO_METRIC_HISTOGRAM : MEXPO_METRIC_SUMMARY, chance(50));
                    for (int i = 0; i < series; ++i) {
                        Call next;
                        if (kind == 3) {
                            next.kind = chance(50) ? Kind::kHistogramExemplars : Kind::kHistogram;
                            // Fixed values that satisfy histogram_fault(): rising bounds, and
                            // counts 1, 2, 3 that stay below the total of 4.
                            next.points = {0.25, 1, 2.5};
                            next.counts = {1, 2, 3};
                            next.count = 4;
                            next.sum = 3.5;
                            next.created_ms = chance(50) ? 1700000000000 : 0;
                            next.with_exemplars = next.kind == Kind::kHistogramExemplars && chance(70);
                            // The flag is part of the loop condition, so a call without exemplars
                            // leaves the list empty. Otherwise four entries are made, the last for
                            // the +Inf bucket.
                            for (std::size_t b = 0; next.with_exemplars && b <= next.points.size(); ++b) {
                                if (chance(50)) next.exemplars.emplace_back(exemplar(b < 3 ? next.points[b] : kInf, false));
                                else next.exemplars.emplace_back();
                            }
                        } else {
                            next.kind = Kind::kSummary;
                            next.points = {0.5, 0.99};
                            next.rank_values = {value(), value()};
                            next.count = 9;
                            next.sum = value();
                        }
                        out.push_back(labelled(next, i));
                    }
                    break;
                }
                default: {  // a counter family written by the exemplar call
                    metadata(MEXPO_METRIC_COUNTER, chance(50));
                    for (int i = 0; i < series; ++i) {
                        Call next;
                        next.kind = Kind::kCounterExemplar;
                        if (chance(60)) next.exemplars.emplace_back(exemplar(kInf, false));
                        next.created_ms = chance(50) ? 1700000000000 : 0;
                        out.push_back(labelled(next, i));
                    }
                    break;
                }
            }
            // The one name in the pool that ends in "_seconds", so the one for which this unit
            // passes unit_fault().
            if (family == "x_seconds" && chance(70)) {
                Call unit;
                unit.kind = Kind::kUnit;
                unit.name = family;
                unit.unit = "seconds";
                out.push_back(unit);
            }
        }
        if (chance(50)) {
            Call finish;
            finish.kind = Kind::kFinish;
            out.push_back(finish);
        }
        return out;
    }

private:
    std::mt19937_64 rng_;
    std::vector<std::string> bases_;
    std::string last_name_;
};

struct BufferFree {
    // unique_ptr does not call its deleter for a null pointer, so a failed create frees nothing.
    void operator()(mexpo_buffer_t *b) const { mexpo_buffer_free(b); }
};
using Buffer = std::unique_ptr<mexpo_buffer_t, BufferFree>;

}  // namespace

// Returns at the first mismatch with `failure` filled, or after the last call with it empty. The
// texts of both buffers are handed back on either path once the buffers exist.
Result run_sequence(std::uint64_t seed, Mode mode, std::size_t calls) {
    Result result;
    Generator generate(seed);
    std::vector<Call> sequence;
    if (mode == Mode::kWhole) {
        sequence = generate.whole(calls);
    } else {
        for (std::size_t i = 0; i < calls; ++i) sequence.push_back(generate.chaotic(i, calls));
    }
    Buffer line(mexpo_buffer_create(0));
    Buffer exposition(mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0));
    Buffer scratch(mexpo_buffer_create(0));
    if (!line || !exposition || !scratch) {
        result.failure = "buffer create failed";
        return result;
    }
    familymodel::TextExposition model;
    // The condition on `failure` ends the loop after a check that does not break by itself. If
    // several checks fail within one call, the last message replaces the earlier ones.
    for (std::size_t i = 0; i < sequence.size() && result.failure.empty(); ++i) {
        const Call &c = sequence[i];
        ++result.calls;
        auto fail = [&](const std::string &what) {
            result.failure = "seed " + std::to_string(seed) + ", call " + std::to_string(i) + " (" + describe(c) +
                             "): " + what + "\nexposition text before:\n" + result.exposition_text;
        };
        // fail() quotes this as the text before the call, so it is brought up to date again only
        // after the checks at the end of the loop.
        result.exposition_text = text_of(exposition.get());
        if (c.kind == Kind::kReset) {
            run(c, line.get());
            run(c, exposition.get());
            model.reset();
            // Both buffers are empty again, so whether they were given the same effective calls is
            // judged afresh from here.
            result.same_calls = true;
            if (mexpo_buffer_last_error(exposition.get()) != nullptr) fail("a reset kept the last error");
            continue;
        }

        // The line buffer, against the arguments' own faults.
        const std::string line_before = text_of(line.get());
        const LineVerdict verdict = line_verdict(c);
        int rc = run(c, line.get());
        const std::string line_after = text_of(line.get());
        // A buffer may only append. The check also catches a text that got shorter, and it makes
        // the substr below valid.
        if (line_after.compare(0, line_before.size(), line_before) != 0) {
            fail("the line buffer's earlier text changed");
            break;
        }
        const std::string line_added = line_after.substr(line_before.size());
        if (verdict.fault == nullptr && rc != 0) {
            fail(std::string("the line buffer refused it: ") + mexpo_last_error());
            break;
        }
        // A predicted fault must match in three ways: the result is -1, the message is the same
        // text, and no more lines stay behind than kept_lines allows.
        if (verdict.fault != nullptr &&
            (rc != -1 || std::strcmp(mexpo_last_error(), verdict.fault) != 0 ||
             first_lines(line_added, verdict.kept_lines) != line_added)) {
            fail(std::string("the line buffer gave \"") + (rc == 0 ? "success" : mexpo_last_error()) +
                 "\", expected \"" + verdict.fault + "\"");
            break;
        }

        // The exposition buffer, against the model.
        const std::string before = result.exposition_text;
        // Compared below as a pointer, so a success must leave the buffer's own error as it was,
        // including one from an earlier refusal.
        const char *error_before = mexpo_buffer_last_error(exposition.get());
        // Comes before the call on the exposition buffer, because expect() may itself emit into
        // `scratch`. That keeps the scratch call from falling between the real one and the reading
        // of mexpo_last_error().
        const Expectation expected = expect(c, model, verdict, line_added, scratch.get());
        rc = run(c, exposition.get());
        const std::string after = text_of(exposition.get());
        // Needs its own check, since text_of() copies by length and would not notice a missing
        // terminator.
        if (exposition->data[exposition->len] != '\0') fail("the text lost its terminating NUL");
        // The marker stands in for an addition when earlier text was altered, so the comparison
        // fails for a refused call too, where the expected addition is empty.
        const std::string got = after.compare(0, before.size(), before) == 0 ? after.substr(before.size()) : "<changed>";
        if (expected.refusal == nullptr) {
            if (rc != 0) {
                fail(std::string("refused with \"") + mexpo_last_error() + "\"; the model accepts it");
            } else if (got != expected.appended) {
                fail("appended:\n" + got + "expected:\n" + expected.appended);
            } else if (mexpo_buffer_last_error(exposition.get()) != error_before) {
                fail("a success changed the buffer's last error");
            }
            // From here on the two texts may differ for good reasons, until a reset clears both.
            if (expected.differs) result.same_calls = false;
        } else {
            // The line buffer may have accepted this call or kept part of it, so the two texts can
            // no longer be expected to match.
            result.same_calls = false;
            ++result.refusals[expected.refusal];
            const char *own = mexpo_buffer_last_error(exposition.get());
            // Checks the outcome first, then the general message, then the buffer's own copy of
            // it, and last that nothing was appended, so the report names the most basic
            // difference.
            if (rc != -1) {
                fail(std::string("accepted; the model refuses it with \"") + expected.refusal + "\"\nappended:\n" + got);
            } else if (std::strcmp(mexpo_last_error(), expected.refusal) != 0) {
                fail(std::string("refused with \"") + mexpo_last_error() + "\", the model with \"" + expected.refusal + "\"");
            } else if (own == nullptr || std::strcmp(own, expected.refusal) != 0) {
                fail("the buffer's own message differs");
            } else if (got != expected.appended) {
                fail("a refused call left:\n" + got + "expected:\n" + expected.appended);
            }
        }
        result.exposition_text = after;
    }
    // Read again from the buffers because a break in the loop skips the update at its end, and a
    // sequence without calls would leave nothing set.
    result.exposition_text = text_of(exposition.get());
    result.line_text = text_of(line.get());
    return result;
}

}  // namespace familyseq
