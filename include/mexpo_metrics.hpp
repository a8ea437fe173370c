/*
 * mexpo metrics for C++17: the metric objects of mexpo_metrics.h with owning
 * handles (released by their destructors), labels from std::string,
 * std::string_view or const char *, and exceptions (mexpo::error, with the
 * C call's fixed message) instead of return codes. Header-only; link
 * libmexpo.
 *
 *   mexpo::registry registry;
 *   auto requests = registry.counter({"http_requests_total", "Requests.", {"method", "code"}});
 *   requests.labels({"get", "200"}).inc();      // a lookup and a handle per use
 *   mexpo::counter ok = requests.labels({method, code});
 *   ok.inc();                                   // a held handle: no lookup
 *
 *   mexpo::buffer b(mexpo::format::openmetrics);
 *   registry.write(b);
 *   b.finish();
 *
 * The rules, limits and messages of mexpo_metrics.h apply unchanged. Failed
 * calls that were given no buffer read the process-wide mexpo_last_error(),
 * as the C interface documents. Label values are C strings there: a value
 * holding a NUL byte is refused here ("label value holds a NUL byte").
 * Families are views of the registry's (no ownership): use them while the
 * registry lives; child handles likewise.
 */
#ifndef MEXPO_METRICS_HPP
#define MEXPO_METRICS_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mexpo.hpp"
#include "mexpo_metrics.h"

namespace mexpo {

namespace detail {
inline void check_last(int rc) {
    if (rc != 0) throw_last_error();
}
template <typename T>
T *check_ptr(T *p) {
    if (p == nullptr) throw_last_error();
    return p;
}

/* Label values as C strings: copies of the views, NUL-terminated, in one
 * block (on the stack for short ones). */
class value_texts {
public:
    explicit value_texts(std::initializer_list<std::string_view> values) {
        std::size_t total = 0;
        for (std::string_view v : values) {
            if (v.find('\0') != std::string_view::npos) throw error("label value holds a NUL byte");
            total += v.size() + 1;
        }
        char *at = total <= sizeof inline_text_ ? inline_text_ : (heap_text_.resize(total), heap_text_.data());
        pointers_.reserve(values.size());
        for (std::string_view v : values) {
            std::memcpy(at, v.data(), v.size());
            at[v.size()] = '\0';
            pointers_.push_back(at);
            at += v.size() + 1;
        }
    }
    const char *const *data() const noexcept { return pointers_.data(); }
    std::size_t size() const noexcept { return pointers_.size(); }

private:
    char inline_text_[256];
    std::string heap_text_;
    std::vector<const char *> pointers_;
};
}  // namespace detail

/* A family's metadata (mexpo_family_desc_t with owning texts). */
struct family_desc {
    std::string name;
    std::string help;
    std::vector<std::string> labels;
    std::string unit;  // "" for none
    std::vector<std::pair<std::string, std::string>> const_labels;
    std::size_t max_children = 0;
    std::int64_t idle_expiry_ms = 0;
    bool created = false;

    family_desc(std::string name_, std::string help_ = {}, std::vector<std::string> labels_ = {})
        : name(std::move(name_)), help(std::move(help_)), labels(std::move(labels_)) {}
};

namespace detail {
/* The C view of a family_desc, valid while it lives. */
class desc_view {
public:
    explicit desc_view(const family_desc &s) {
        for (const std::string &l : s.labels) names_.push_back(l.c_str());
        for (const auto &c : s.const_labels) consts_.push_back({c.first.c_str(), c.second.c_str()});
        c_ = MEXPO_FAMILY_DESC_INIT;
        c_.name = s.name.c_str();
        c_.help = s.help.empty() ? nullptr : s.help.c_str();
        c_.unit = s.unit.empty() ? nullptr : s.unit.c_str();
        c_.label_names = names_.data();
        c_.label_count = names_.size();
        c_.const_labels = consts_.data();
        c_.const_label_count = consts_.size();
        c_.max_children = s.max_children;
        c_.idle_expiry_ms = s.idle_expiry_ms;
        c_.flags = s.created ? MEXPO_FAMILY_CREATED : 0u;
    }
    const mexpo_family_desc_t *get() const noexcept { return &c_; }

private:
    std::vector<const char *> names_;
    std::vector<mexpo_label_t> consts_;
    mexpo_family_desc_t c_;
};
}  // namespace detail

/* An exemplar to keep with an update: labels (names and values copied for
 * the call), its value and timestamp (ms, written when above 0). */
struct exemplar {
    std::vector<std::pair<std::string, std::string>> labels;
    double value = 0;
    std::int64_t timestamp_ms = 0;
};

namespace detail {
class exemplar_view {
public:
    explicit exemplar_view(const exemplar &e) {
        for (const auto &l : e.labels) pairs_.push_back({l.first.c_str(), l.second.c_str()});
        c_ = {pairs_.data(), pairs_.size(), e.value, e.timestamp_ms};
    }
    const mexpo_exemplar_t *get() const noexcept { return &c_; }

private:
    std::vector<mexpo_label_t> pairs_;
    mexpo_exemplar_t c_;
};
}  // namespace detail

/* A counter child's handle; releases its reference when destroyed. */
class counter {
public:
    explicit counter(mexpo_counter_t *adopted) noexcept : c_(adopted) {}
    ~counter() { mexpo_counter_release(c_); }
    counter(counter &&o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
    counter &operator=(counter &&o) noexcept {
        if (this != &o) {
            mexpo_counter_release(c_);
            c_ = std::exchange(o.c_, nullptr);
        }
        return *this;
    }
    counter(const counter &) = delete;
    counter &operator=(const counter &) = delete;

    void inc() noexcept { mexpo_counter_inc(c_); }
    void add(std::uint64_t amount) noexcept { mexpo_counter_add_int(c_, amount); }
    /* Throws "invalid counter increment" for a negative or NaN amount. */
    void add(double amount) { detail::check_last(mexpo_counter_add(c_, amount)); }
    void add(double amount, const exemplar &e) {
        detail::exemplar_view v(e);
        detail::check_last(mexpo_counter_add_exemplar(c_, amount, v.get()));
    }
    double value() const noexcept { return mexpo_counter_value(c_); }
    mexpo_counter_t *get() const noexcept { return c_; }

private:
    mexpo_counter_t *c_;
};

/* A gauge child's handle. */
class gauge {
public:
    explicit gauge(mexpo_gauge_t *adopted) noexcept : g_(adopted) {}
    ~gauge() { mexpo_gauge_release(g_); }
    gauge(gauge &&o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    gauge &operator=(gauge &&o) noexcept {
        if (this != &o) {
            mexpo_gauge_release(g_);
            g_ = std::exchange(o.g_, nullptr);
        }
        return *this;
    }
    gauge(const gauge &) = delete;
    gauge &operator=(const gauge &) = delete;

    void set(double v) noexcept { mexpo_gauge_set(g_, v); }
    void add(double v) noexcept { mexpo_gauge_add(g_, v); }
    void inc() noexcept { mexpo_gauge_inc(g_); }
    void dec() noexcept { mexpo_gauge_dec(g_); }
    void set_to_current_time() noexcept { mexpo_gauge_set_to_current_time(g_); }
    double value() const noexcept { return mexpo_gauge_value(g_); }
    mexpo_gauge_t *get() const noexcept { return g_; }

private:
    mexpo_gauge_t *g_;
};

/* A histogram or summary child's handle. */
class observer {
public:
    explicit observer(mexpo_observer_t *adopted) noexcept : o_(adopted) {}
    ~observer() { mexpo_observer_release(o_); }
    observer(observer &&o) noexcept : o_(std::exchange(o.o_, nullptr)) {}
    observer &operator=(observer &&o) noexcept {
        if (this != &o) {
            mexpo_observer_release(o_);
            o_ = std::exchange(o.o_, nullptr);
        }
        return *this;
    }
    observer(const observer &) = delete;
    observer &operator=(const observer &) = delete;

    /* Throws "invalid observation" (NaN; a negative value where the family
     * takes none). */
    void observe(double v) { detail::check_last(mexpo_observe(o_, v)); }
    void observe(double v, const exemplar &e) {
        detail::exemplar_view x(e);
        detail::check_last(mexpo_observe_exemplar(o_, v, x.get()));
    }
    std::uint64_t count() const {
        std::uint64_t n;
        double s;
        detail::check_last(mexpo_observer_read(o_, &n, &s));
        return n;
    }
    double sum() const {
        std::uint64_t n;
        double s;
        detail::check_last(mexpo_observer_read(o_, &n, &s));
        return s;
    }
    mexpo_observer_t *get() const noexcept { return o_; }

private:
    mexpo_observer_t *o_;
};

/* What every family view has: removal and the child count. */
class family_base {
public:
    explicit family_base(mexpo_family_t *f) noexcept : f_(f) {}
    /* Removes the child of exactly these values; whether there was one. */
    bool remove(std::initializer_list<std::string_view> values) {
        detail::value_texts v(values);
        long n = mexpo_family_remove(f_, v.data(), v.size());
        if (n < 0) detail::throw_last_error();
        return n > 0;
    }
    /* Removes every child whose labels include all of match; how many. */
    std::size_t remove_matching(const std::vector<std::pair<std::string, std::string>> &match) {
        std::vector<mexpo_label_t> pairs;
        for (const auto &m : match) pairs.push_back({m.first.c_str(), m.second.c_str()});
        long n = mexpo_family_remove_matching(f_, pairs.data(), pairs.size());
        if (n < 0) detail::throw_last_error();
        return static_cast<std::size_t>(n);
    }
    std::size_t clear() {
        long n = mexpo_family_clear(f_);
        if (n < 0) detail::throw_last_error();
        return static_cast<std::size_t>(n);
    }
    std::size_t size() const noexcept { return mexpo_family_child_count(f_); }
    mexpo_family_t *get() const noexcept { return f_; }

protected:
    mexpo_family_t *f_;
};

class counter_family : public family_base {
public:
    using family_base::family_base;
    /* The child of these values (made when new), one value per label name. */
    counter labels(std::initializer_list<std::string_view> values = {}) {
        detail::value_texts v(values);
        return counter(detail::check_ptr(mexpo_counter_child(f_, v.data(), v.size())));
    }
};

class gauge_family : public family_base {
public:
    using family_base::family_base;
    gauge labels(std::initializer_list<std::string_view> values = {}) {
        detail::value_texts v(values);
        return gauge(detail::check_ptr(mexpo_gauge_child(f_, v.data(), v.size())));
    }
};

class observer_family : public family_base {
public:
    using family_base::family_base;
    observer labels(std::initializer_list<std::string_view> values = {}) {
        detail::value_texts v(values);
        return observer(detail::check_ptr(mexpo_observer_child(f_, v.data(), v.size())));
    }
};

/* The native histogram options, initialised as MEXPO_NATIVE_OPTIONS_INIT. */
inline mexpo_native_options_t native_options() noexcept {
    mexpo_native_options_t o = MEXPO_NATIVE_OPTIONS_INIT;
    return o;
}

/* The default bucket bounds (mexpo_default_buckets). */
inline std::vector<double> default_buckets() {
    std::size_t n;
    const double *b = mexpo_default_buckets(&n);
    return std::vector<double>(b, b + n);
}
inline std::vector<double> linear_buckets(double start, double width, std::size_t count) {
    std::vector<double> out(count);
    detail::check_last(mexpo_linear_buckets(start, width, count, out.data()));
    return out;
}
inline std::vector<double> exponential_buckets(double start, double factor, std::size_t count) {
    std::vector<double> out(count);
    detail::check_last(mexpo_exponential_buckets(start, factor, count, out.data()));
    return out;
}

/* A collector as a function: it writes into the scrape's buffer with the
 * emit calls (or mexpo::buffer methods on a view of it is not offered:
 * use the C calls) and returns 0, or -1 to fail the scrape. */
using collect_function = std::function<int(mexpo_buffer_t *)>;

/* Owns a registry (mexpo_registry_create / mexpo_registry_free). */
class registry {
public:
    registry() : r_(detail::check_ptr(mexpo_registry_create())) {}
    ~registry() { mexpo_registry_free(r_); }
    registry(registry &&o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
    registry &operator=(registry &&o) noexcept {
        if (this != &o) {
            mexpo_registry_free(r_);
            r_ = std::exchange(o.r_, nullptr);
        }
        return *this;
    }
    registry(const registry &) = delete;
    registry &operator=(const registry &) = delete;

    counter_family counter(const family_desc &s) {
        detail::desc_view v(s);
        return counter_family(detail::check_ptr(mexpo_register_counter(r_, v.get())));
    }
    gauge_family gauge(const family_desc &s) {
        detail::desc_view v(s);
        return gauge_family(detail::check_ptr(mexpo_register_gauge(r_, v.get())));
    }
    observer_family summary(const family_desc &s) {
        detail::desc_view v(s);
        return observer_family(detail::check_ptr(mexpo_register_summary(r_, v.get())));
    }
    observer_family histogram(const family_desc &s, const std::vector<double> &bounds) {
        detail::desc_view v(s);
        return observer_family(detail::check_ptr(mexpo_register_histogram(r_, v.get(), bounds.data(), bounds.size())));
    }
    /* A native histogram; with classic bounds, classic buckets too. */
    observer_family native_histogram(const family_desc &s, const mexpo_native_options_t &options,
                                     const std::vector<double> &classic_bounds = {}) {
        detail::desc_view v(s);
        return observer_family(detail::check_ptr(mexpo_register_native_histogram(
            r_, v.get(), &options, classic_bounds.data(), classic_bounds.size())));
    }
    /* A family whose series the function writes at each scrape. */
    family_base collected(const family_desc &s, metric_type type, collect_function collect) {
        detail::desc_view v(s);
        auto *held = new collect_function(std::move(collect));
        return family_base(detail::check_ptr(mexpo_register_collected(
            r_, v.get(), static_cast<mexpo_metric_type_t>(type), &call, held, &destroy)));
    }
    /* A registry collector: whole families after the registry's own. */
    void add_collector(collect_function collect) {
        auto *held = new collect_function(std::move(collect));
        detail::check_last(mexpo_registry_add_collector(r_, &call, held, &destroy));
    }
    void register_process_metrics() { detail::check_last(mexpo_register_process_metrics(r_)); }

    /* Writes every family into b (mexpo_registry_write); finish it after. */
    void write(mexpo::buffer &b) {
        if (mexpo_registry_write(r_, b.get()) == 0) return;
        if (mexpo_buffer_last_error(b.get()) != nullptr) detail::check(b.get(), -1);
        detail::throw_last_error();
    }
    /* One whole scrape in a new buffer of the format, finished. */
    std::string scrape(mexpo::format f = mexpo::format::text) {
        mexpo::buffer b(f);
        write(b);
        b.finish();
        return std::string(b.text());
    }
    mexpo_registry_t *get() const noexcept { return r_; }

private:
    static int call(mexpo_buffer_t *b, void *data) {
        try {
            return (*static_cast<collect_function *>(data))(b);
        } catch (...) {
            return -1;  // no exception crosses the C interface
        }
    }
    static void destroy(void *data) { delete static_cast<collect_function *>(data); }

    mexpo_registry_t *r_;
};

}  // namespace mexpo

#endif
