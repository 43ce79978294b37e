#ifndef HALVORO_INTERNAL_PROM_PROM_H_
#define HALVORO_INTERNAL_PROM_PROM_H_

// Metrics in the Prometheus text exposition format, version 0.0.4.
//
// A Registry owns metric families; a family owns one series per set of label
// values. Families and series live as long as their Registry, so references
// to them may be kept and used from any thread. The hot paths (Counter::Inc,
// Gauge::Set/Add, Histogram::Observe) take no lock.
//
// Registration rules are checked when a family is added; breaking one is a
// programming error, so the process prints the reason to stderr and aborts,
// in every build type:
//   - metric names match [a-zA-Z_:][a-zA-Z0-9_:]* and are unique in the
//     registry; counter names end in "_total";
//   - label names match [a-zA-Z_][a-zA-Z0-9_]*, do not start with "__", are
//     unique in their family, and a histogram has no label "le";
//   - histogram bucket bounds are finite and strictly increasing;
//   - With() gets exactly as many values as the family has label names.
// Label values and help texts may hold any bytes: they are escaped, and bytes
// that are not valid UTF-8 are written as U+FFFD so the text stays parseable.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace halvoro::prom {

// The Content-Type of the text Registry::Render() returns.
inline constexpr std::string_view kContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// A count that only goes up.
class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that may go up and down.
class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted in buckets with fixed upper bounds, plus their sum
// and count. A value equal to a bound falls in that bound's bucket; NaN and
// values above the last bound only in the implicit +Inf bucket.
class Histogram {
 public:
  // `bounds` (sorted) must outlive the histogram; its family owns them.
  explicit Histogram(std::span<const double> bounds);

  void Observe(double v);

  // Cumulative counts per bound, then the +Inf bucket (== the count). Read
  // while Observe runs, the sum may lag or lead the counts by the
  // observations in flight.
  struct Snapshot {
    std::vector<uint64_t> cumulative;
    double sum = 0;
  };
  Snapshot Read() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  std::span<const double> bounds_;
  // Per-bucket (not cumulative) counts; the last is the +Inf bucket.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

namespace internal {

enum class Type { kCounter, kGauge, kHistogram };

// What every family has: its name, help, type and label names, and the text
// that goes before and inside its samples.
class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Type type,
             std::vector<std::string> label_names);
  virtual ~FamilyBase() = default;
  FamilyBase(const FamilyBase&) = delete;
  FamilyBase& operator=(const FamilyBase&) = delete;

  const std::string& name() const { return name_; }
  size_t label_count() const { return label_names_.size(); }

  // Appends "# HELP" and "# TYPE", then every series.
  void Render(std::string* out) const;

  // Appends one sample line: `name_` + `suffix`, the labels (with `extra`
  // last when not empty, already written as `le="…"`) and the value.
  void AppendSample(std::string_view suffix,
                    std::span<const std::string> values, std::string_view extra,
                    double value, std::string* out) const;
  void AppendSample(std::string_view suffix,
                    std::span<const std::string> values, std::string_view extra,
                    uint64_t value, std::string* out) const;

 protected:
  // Aborts unless `values` has one value per label name.
  void CheckValueCount(size_t n) const;

 private:
  virtual void RenderSeries(std::string* out) const = 0;
  // The sample line up to its value: name, labels and a space.
  void appendSeries(std::string_view suffix,
                    std::span<const std::string> values, std::string_view extra,
                    std::string* out) const;

  std::string name_;
  std::string help_;
  Type type_;
  std::vector<std::string> label_names_;
};

// Orders label-value lists, and lets a list of views find a stored list of
// strings without copying it.
struct ValuesLess {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        std::less<std::string_view>());
  }
};

void AppendSamples(const FamilyBase& family,
                   std::span<const std::string> values, const Counter& c,
                   std::string* out);
void AppendSamples(const FamilyBase& family,
                   std::span<const std::string> values, const Gauge& g,
                   std::string* out);
void AppendSamples(const FamilyBase& family,
                   std::span<const std::string> values, const Histogram& h,
                   std::string* out);

}  // namespace internal

// A metric family with one series of type `M` per set of label values.
// Series are rendered sorted by their label values.
template <typename M>
class Family : public internal::FamilyBase {
 public:
  Family(std::string name, std::string help, internal::Type type,
         std::vector<std::string> label_names, std::vector<double> bounds = {})
      : FamilyBase(std::move(name), std::move(help), type,
                   std::move(label_names)),
        bounds_(std::move(bounds)) {
    if (label_count() == 0) With({});
  }

  // The series for `values`, one per label name in the order they were
  // registered; made on first use. Thread-safe; the reference stays valid
  // for the registry's lifetime, so a hot path may look it up once.
  M& With(std::initializer_list<std::string_view> values) {
    CheckValueCount(values.size());
    std::lock_guard<std::mutex> lock(mu_);
    auto it = series_.find(values);
    if (it == series_.end()) {
      std::vector<std::string> key(values.begin(), values.end());
      if constexpr (std::is_same_v<M, Histogram>) {
        it = series_.try_emplace(std::move(key), bounds_).first;
      } else {
        it = series_.try_emplace(std::move(key)).first;
      }
    }
    return it->second;
  }

 private:
  void RenderSeries(std::string* out) const override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [values, metric] : series_) {
      internal::AppendSamples(*this, values, metric, out);
    }
  }

  const std::vector<double> bounds_;  // Histograms' bucket bounds only.
  mutable std::mutex mu_;
  // Guarded by mu_. Map nodes never move, so references stay valid.
  std::map<std::vector<std::string>, M, internal::ValuesLess> series_;
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// The families of one process, rendered in registration order.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each Add* aborts when a rule in the file comment is broken, and returns
  // a family that lives as long as the registry. Registration is
  // thread-safe, though it belongs in start-up.
  CounterFamily& AddCounter(std::string name, std::string help,
                            std::vector<std::string> label_names = {});
  GaugeFamily& AddGauge(std::string name, std::string help,
                        std::vector<std::string> label_names = {});
  // `bounds`: the buckets' upper bounds; +Inf is implicit.
  HistogramFamily& AddHistogram(std::string name, std::string help,
                                std::vector<double> bounds,
                                std::vector<std::string> label_names = {});

  // A series without labels whose value `fn` gives at each Render(), on the
  // rendering thread (no lock of the registry's is held). A counter's `fn`
  // must never return less than it did before.
  void AddGaugeFn(std::string name, std::string help,
                  std::function<double()> fn);
  void AddCounterFn(std::string name, std::string help,
                    std::function<double()> fn);

  // The whole exposition: each family's "# HELP" and "# TYPE" lines and then
  // its series. Thread-safe; may run while metrics are updated.
  std::string Render() const;

 private:
  template <typename F>
  F& add(std::unique_ptr<F> family);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<internal::FamilyBase>>
      families_;  // Guarded by mu_.
};

}  // namespace halvoro::prom

#endif  // HALVORO_INTERNAL_PROM_PROM_H_
