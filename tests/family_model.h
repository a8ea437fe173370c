// A model of the family rules of a text-format exposition buffer, written
// from mexpo.h ("Expositions") without the library's code: which family is
// open, which families were written before, which series the open family
// holds, and for each call whether the buffer refuses it and with which
// message. It knows only names and series; whether a call's arguments are
// valid is the caller's to decide (and comes first, as in the library).
//
// The rules, as kept here:
// - A family of type T takes its own name and its name with each suffix T
//   allows (histogram _bucket _sum _count, summary _sum _count; the text
//   format gives no other type a suffix). Types the text format lacks are
//   kept as its nearest (info and stateset as gauge, gaugehistogram as
//   histogram); values outside the enumeration as untyped.
// - A HELP or TYPE line names its family: the open one when the names are
//   equal, else a new one (untyped for HELP until its TYPE comes). A sample
//   belongs to the open family when its name is one the open family takes,
//   else it opens a new untyped family.
// - A new family, and a family given its type, must take no name that a
//   family written before took: "metric family already written". The open
//   family counts as written before once a new family opens.
// - A second HELP or TYPE of the open family, or one after its samples:
//   "metric family metadata out of place".
// - Histogram and summary families take their lines from the calls that
//   write whole series only; a single sample of such a family, or a series
//   call on an open family of another type: "sample not allowed in its
//   family" (the library's message for these; mexpo.h does not list it).
// - A series (written name and label set) twice in one family: "series
//   already written".
// - After mexpo_finish: "buffer already finished", until a reset.
#ifndef MEXPO_TESTS_FAMILY_MODEL_H
#define MEXPO_TESTS_FAMILY_MODEL_H

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "messages.h"
#include "mexpo.h"

namespace familymodel {

// The types a text-format family can have.
enum class Type { kUntyped, kCounter, kGauge, kHistogram, kSummary };

inline Type kept_type(mexpo_metric_type_t type) {
    switch (type) {
        case MEXPO_METRIC_COUNTER: return Type::kCounter;
        case MEXPO_METRIC_GAUGE:
        case MEXPO_METRIC_INFO:
        case MEXPO_METRIC_STATESET: return Type::kGauge;
        case MEXPO_METRIC_HISTOGRAM:
        case MEXPO_METRIC_GAUGEHISTOGRAM: return Type::kHistogram;
        case MEXPO_METRIC_SUMMARY: return Type::kSummary;
        default: return Type::kUntyped;
    }
}

inline const char *type_word(Type type) {
    switch (type) {
        case Type::kCounter: return "counter";
        case Type::kGauge: return "gauge";
        case Type::kHistogram: return "histogram";
        case Type::kSummary: return "summary";
        default: return "untyped";
    }
}

// Every name a family of this type takes.
inline std::vector<std::string> taken_names(const std::string &family, Type type) {
    std::vector<std::string> names = {family};
    if (type == Type::kHistogram) {
        for (const char *suffix : {"_bucket", "_sum", "_count"}) names.push_back(family + suffix);
    } else if (type == Type::kSummary) {
        for (const char *suffix : {"_sum", "_count"}) names.push_back(family + suffix);
    }
    return names;
}

// A series' identity: its written name and its label set (a NULL value is
// written, and so counts, as "").
using LabelSet = std::vector<std::pair<std::string, std::string>>;

inline std::string series_key(const std::string &name, LabelSet labels) {
    std::sort(labels.begin(), labels.end());
    std::string key = name;
    for (const auto &[label, value] : labels) key += '\x1f' + label + '\x1e' + value;
    return key;
}

class TextExposition {
public:
    bool finished() const { return finished_; }

    // The families opened so far, the open one included.
    std::size_t family_count() const { return closed_.size() + (open_.exists ? 1 : 0); }

    void reset() { *this = TextExposition(); }

    const char *finish() {
        if (finished_) return messages::kBufferFinished;
        finished_ = true;
        return nullptr;
    }

    const char *help(const std::string &name) {
        if (open_.exists && name == open_.name) {
            if (open_.has_samples || open_.has_help) return messages::kMetadataOutOfPlace;
            open_.has_help = true;
            return nullptr;
        }
        if (clashes_with_earlier(name, Type::kUntyped, true)) return messages::kFamilyAlreadyWritten;
        open_family(name, Type::kUntyped);
        open_.has_help = true;
        return nullptr;
    }

    const char *type(const std::string &name, mexpo_metric_type_t metric_type) {
        const Type type = kept_type(metric_type);
        if (open_.exists && name == open_.name) {
            if (open_.has_samples || open_.has_type) return messages::kMetadataOutOfPlace;
            if (clashes_with_earlier(name, type, false)) return messages::kFamilyAlreadyWritten;
            open_.type = type;
            open_.has_type = true;
            return nullptr;
        }
        if (clashes_with_earlier(name, type, true)) return messages::kFamilyAlreadyWritten;
        open_family(name, type);
        open_.has_type = true;
        return nullptr;
    }

    const char *sample(const std::string &name, const std::string &key) {
        if (belongs_to_open(name)) {
            if (open_.type == Type::kHistogram || open_.type == Type::kSummary)
                return messages::kSampleNotAllowed;
            if (open_.series.count(key) != 0) return messages::kSeriesAlreadyWritten;
            open_.series.insert(key);
            open_.has_samples = true;
            return nullptr;
        }
        if (clashes_with_earlier(name, Type::kUntyped, true)) return messages::kFamilyAlreadyWritten;
        open_family(name, Type::kUntyped);
        open_.series.insert(key);
        open_.has_samples = true;
        return nullptr;
    }

    // A call that writes a whole series of this type (histogram, summary,
    // counter with exemplar), with the identities of its lines. `late` is a
    // fault of the call's own arguments that the library finds only once it
    // knows the family (a histogram's exemplars). *writes_type tells whether
    // the call writes the family's TYPE line first.
    const char *series(const std::string &name, Type type, const std::vector<std::string> &keys,
                       const char *late, bool *writes_type) {
        *writes_type = false;
        const bool same = open_.exists && name == open_.name;
        if (same) {
            if (!open_.has_type) {
                if (open_.has_samples) return messages::kMetadataOutOfPlace;
                if (clashes_with_earlier(name, type, false)) return messages::kFamilyAlreadyWritten;
                *writes_type = true;
            } else if (open_.type != type) {
                return messages::kSampleNotAllowed;
            }
        } else if (clashes_with_earlier(name, type, true)) {
            return messages::kFamilyAlreadyWritten;
        }
        if (late != nullptr) return late;
        if (same) {
            for (const auto &key : keys) {
                if (open_.series.count(key) != 0) return messages::kSeriesAlreadyWritten;
            }
        } else {
            open_family(name, type);
            *writes_type = true;
        }
        open_.type = type;
        open_.has_type = true;
        open_.has_samples = true;
        open_.series.insert(keys.begin(), keys.end());
        return nullptr;
    }

    // Whether the one-call gauge or counter of this name writes only its
    // sample: the open family is of that name and already has that type.
    bool takes_sample_only(const std::string &name, Type type) const {
        return open_.exists && open_.has_type && open_.type == type && name == open_.name;
    }

private:
    struct Family {
        std::string name;
        Type type = Type::kUntyped;
    };
    struct Open {
        bool exists = false;
        std::string name;
        Type type = Type::kUntyped;
        bool has_help = false, has_type = false, has_samples = false;
        std::set<std::string> series;
    };

    static bool share_a_name(const std::string &a, Type a_type, const std::string &b, Type b_type) {
        for (const auto &x : taken_names(a, a_type)) {
            for (const auto &y : taken_names(b, b_type)) {
                if (x == y) return true;
            }
        }
        return false;
    }

    // Whether a family of this name and type would take a name of a family
    // written before: the closed ones, and the open one too when this one
    // is a new family (which closes it).
    bool clashes_with_earlier(const std::string &name, Type type, bool closes_open) const {
        for (const Family &family : closed_) {
            if (share_a_name(name, type, family.name, family.type)) return true;
        }
        return closes_open && open_.exists && share_a_name(name, type, open_.name, open_.type);
    }

    bool belongs_to_open(const std::string &name) const {
        if (!open_.exists) return false;
        for (const auto &taken : taken_names(open_.name, open_.type)) {
            if (taken == name) return true;
        }
        return false;
    }

    void open_family(const std::string &name, Type type) {
        if (open_.exists) closed_.push_back({open_.name, open_.type});
        open_ = Open();
        open_.exists = true;
        open_.name = name;
        open_.type = type;
    }

    std::vector<Family> closed_;
    Open open_;
    bool finished_ = false;
};

}  // namespace familymodel

#endif
