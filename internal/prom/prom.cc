/*
 * Holds metric families in a registry and writes them in the Prometheus text format. Adding a
 * family checks its names, and any mistake there prints a message and aborts the process. To
 * render, the registry goes through its families in the order they were added; each writes its
 * HELP and TYPE lines, then its samples through the virtual RenderSeries(). AppendSample() formats
 * one line for every kind of metric, and a histogram calls it once per bucket and again for its
 * sum and count. Observations use relaxed atomics and take no lock.
 */
#include "internal/prom/prom.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "internal/jsonw/json_writer.h"
#include "internal/jsonw/number_text.h"

namespace halvoro::prom {
namespace {

// Metric definitions are part of the program, so a bad one ends it instead of being returned as an
// error. Callers may rely on not getting control back.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "prom: %s\n", what.c_str());
  std::abort();
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [a-zA-Z_:][a-zA-Z0-9_:]* for metric names, [a-zA-Z_][a-zA-Z0-9_]* for
// label names.
bool validName(std::string_view name, bool colon_ok) {
  // Only the first character may not be a digit; the empty name is refused before name[0] is read.
  if (name.empty() || isDigit(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [colon_ok](char c) {
    return isAlpha(c) || isDigit(c) || (colon_ok && c == ':');
  });
}

std::string_view typeName(internal::Type type) {
  switch (type) {
    case internal::Type::kCounter:
      return "counter";
    case internal::Type::kGauge:
      return "gauge";
    case internal::Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

void checkLabelNames(const std::string& metric, internal::Type type,
                     const std::vector<std::string>& names) {
  for (auto it = names.begin(); it != names.end(); ++it) {
    const std::string& n = *it;
    const std::string where = "metric " + metric + ": label name \"" + n + "\"";
    if (!validName(n, false)) fail(where + " is not valid");
    if (n.starts_with("__")) fail(where + " is reserved");
    // Render adds its own le label to the bucket lines, and a second one would make the series
    // ambiguous.
    if (type == internal::Type::kHistogram && n == "le") {
      fail(where + " is reserved for histogram buckets");
    }
    // Searches only the names before this one. std::find returns `it` itself when there is no
    // match, so any other result is a repeat.
    if (std::find(names.begin(), it, n) != it) fail(where + " is repeated");
  }
}

void checkBounds(const std::string& metric, const std::vector<double>& bounds) {
  for (size_t i = 0; i < bounds.size(); ++i) {
    // Bounds 1, 5, 5 fail at the third. Strict order is what the binary search in Observe()
    // depends on, and infinity is refused because the last bucket, +Inf, is added separately.
    if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
      fail("metric " + metric +
           ": bucket bounds must be finite and strictly increasing");
    }
  }
}

// Escapes `\` and line feeds, and `"` when `quote`; replaces bytes that are
// not valid UTF-8 with U+FFFD.
void appendEscaped(std::string_view s, bool quote, std::string* out) {
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // A length of 0 marks an invalid sequence. Just one byte is then replaced, so reading
      // resumes at the next byte and valid text after it is kept. Valid sequences are copied
      // whole.
      const size_t n = jsonw::Utf8SequenceLength(s, i);
      if (n == 0) {
        out->append("\xEF\xBF\xBD");
        ++i;
      } else {
        out->append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else if (c == '"' && quote) {
      out->append("\\\"");
    } else {
      out->push_back(c);
    }
    ++i;
  }
}

// Go's strconv.ParseFloat, which Prometheus uses, reads all of these;
// integers up to 1e21 come out without an exponent.
void appendDouble(double v, std::string* out) {
  // NaN and the infinities have fixed spellings in this format and are handled first, leaving only
  // finite values for appendShortest().
  if (std::isnan(v)) {
    out->append("NaN");
  } else if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
  } else {
    jsonw::appendShortest(v, jsonw::NumberForm{}, out);
  }
}

void appendUint(uint64_t v, std::string* out) {
  // The largest value, 18446744073709551615, has 20 digits, so to_chars() cannot run out of room
  // and ec needs no check.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, end);
}

// A series without labels read from a callback at render time.
class FnFamily final : public internal::FamilyBase {
 public:
  FnFamily(std::string name, std::string help, internal::Type type,
           std::function<double()> fn)
      : FamilyBase(std::move(name), std::move(help), type, {}),
        fn_(std::move(fn)) {}

 private:
  // The callback runs on the thread that renders, with the registry's lock released, once per
  // render. It may therefore be called from several threads at once if renders overlap.
  void RenderSeries(std::string* out) const override {
    AppendSample("", {}, "", fn_(), out);
  }

  std::function<double()> fn_;
};

}  // namespace

// One slot more than there are bounds: the last counts values above the highest bound. make_unique
// value-initializes the array, so all counts start at zero.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds.size() + 1)) {}

// Adds one to a single bucket; Read() does the summing up, which keeps this path short. Count and
// sum are two separate atomic updates, so a concurrent reader may see one without the other.
void Histogram::Observe(double v) {
  // lower_bound finds the first bound not less than v, making each bound inclusive: with bounds 1
  // and 5, the value 1 goes to slot 0, 1.5 to slot 1 and 9 to slot 2. NaN compares false with
  // everything and would land in slot 0, so it is sent to the last slot.
  const size_t i = std::isnan(v)
                       ? bounds_.size()
                       : std::lower_bound(bounds_.begin(), bounds_.end(), v) -
                             bounds_.begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // After one NaN observation the sum stays NaN.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Turns the separate counts into running totals: 2, 0, 3 become 2, 2, 5. The last entry is thus
// the number of all observations read.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

namespace internal {

FamilyBase::FamilyBase(std::string name, std::string help, Type type,
                       std::vector<std::string> label_names)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      label_names_(std::move(label_names)) {
  // The checks read the members, because the constructor's parameters have been moved from by now.
  if (!validName(name_, true)) {
    fail("metric name \"" + name_ + "\" is not valid");
  }
  if (type_ == Type::kCounter && !name_.ends_with("_total")) {
    fail("counter " + name_ + ": name must end in _total");
  }
  checkLabelNames(name_, type_, label_names_);
}

void FamilyBase::Render(std::string* out) const {
  out->append("# HELP ").append(name_).push_back(' ');
  appendEscaped(help_, false, out);
  out->append("\n# TYPE ").append(name_).push_back(' ');
  out->append(typeName(type_)).push_back('\n');
  // Header lines come first and just once per family, however many series follow.
  RenderSeries(out);
}

void FamilyBase::AppendSample(std::string_view suffix,
                              std::span<const std::string> values,
                              std::string_view extra, double value,
                              std::string* out) const {
  appendSeries(suffix, values, extra, out);
  appendDouble(value, out);
  out->push_back('\n');
}

// Counts have their own overload so that they are written as exact integers; a double would lose
// digits above 2^53.
void FamilyBase::AppendSample(std::string_view suffix,
                              std::span<const std::string> values,
                              std::string_view extra, uint64_t value,
                              std::string* out) const {
  appendSeries(suffix, values, extra, out);
  appendUint(value, out);
  out->push_back('\n');
}

// Writes everything up to the value. With a label code="200" and extra le="5", a family x gives
// x_bucket{code="200",le="5"} and a space. Without labels and extra the braces are left out.
void FamilyBase::appendSeries(std::string_view suffix,
                              std::span<const std::string> values,
                              std::string_view extra, std::string* out) const {
  out->append(name_).append(suffix);
  if (!values.empty() || !extra.empty()) {
    out->push_back('{');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out->push_back(',');
      // Values are matched to names by position, so there may not be more values than label names;
      // CheckValueCount() enforces an equal count.
      out->append(label_names_[i]).append("=\"");
      appendEscaped(values[i], true, out);
      out->push_back('"');
    }
    if (!extra.empty()) {
      if (!values.empty()) out->push_back(',');
      // Appended as it is, so the caller must pass a finished name="value" pair with any escaping
      // done.
      out->append(extra);
    }
    out->push_back('}');
  }
  out->push_back(' ');
}

void FamilyBase::CheckValueCount(size_t n) const {
  if (n != label_names_.size()) {
    fail("metric " + name_ + ": " + std::to_string(n) + " label values for " +
         std::to_string(label_names_.size()) + " label names");
  }
}

void AppendSamples(const FamilyBase& family,
                   std::span<const std::string> values, const Counter& c,
                   std::string* out) {
  family.AppendSample("", values, "", c.Value(), out);
}

void AppendSamples(const FamilyBase& family,
                   std::span<const std::string> values, const Gauge& g,
                   std::string* out) {
  family.AppendSample("", values, "", g.Value(), out);
}

void AppendSamples(const FamilyBase& family,
                   std::span<const std::string> values, const Histogram& h,
                   std::string* out) {
  // All lines come from this one snapshot, so the buckets cannot shrink from one line to the next
  // while other threads observe.
  const Histogram::Snapshot s = h.Read();
  const std::span<const double> bounds = h.bounds();
  std::string le;
  // Runs one step past the bounds, and that last step writes the +Inf bucket.
  for (size_t i = 0; i < s.cumulative.size(); ++i) {
    le.assign("le=\"");
    if (i < bounds.size()) {
      appendDouble(bounds[i], &le);
    } else {
      le.append("+Inf");
    }
    le.push_back('"');
    family.AppendSample("_bucket", values, le, s.cumulative[i], out);
  }
  family.AppendSample("_sum", values, "", s.sum, out);
  // Taken from the last running total rather than from a separate counter, so _count equals the
  // +Inf bucket.
  family.AppendSample("_count", values, "", s.cumulative.back(), out);
}

}  // namespace internal

template <typename F>
F& Registry::add(std::unique_ptr<F> family) {
  // The reference is taken before the pointer is moved into the list. It stays valid when the list
  // grows, since only the pointers move and not the families.
  F& ref = *family;
  // Held over both the search and the insertion, so two threads cannot add the same name at once.
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& f : families_) {
    if (f->name() == ref.name()) fail("metric " + ref.name() + " is repeated");
  }
  families_.push_back(std::move(family));
  return ref;
}

CounterFamily& Registry::AddCounter(std::string name, std::string help,
                                    std::vector<std::string> label_names) {
  return add(std::make_unique<CounterFamily>(std::move(name), std::move(help),
                                             internal::Type::kCounter,
                                             std::move(label_names)));
}

GaugeFamily& Registry::AddGauge(std::string name, std::string help,
                                std::vector<std::string> label_names) {
  return add(std::make_unique<GaugeFamily>(std::move(name), std::move(help),
                                           internal::Type::kGauge,
                                           std::move(label_names)));
}

HistogramFamily& Registry::AddHistogram(std::string name, std::string help,
                                        std::vector<double> bounds,
                                        std::vector<std::string> label_names) {
  // Must come before the next statement, which moves both name and bounds away.
  checkBounds(name, bounds);
  return add(std::make_unique<HistogramFamily>(
      std::move(name), std::move(help), internal::Type::kHistogram,
      std::move(label_names), std::move(bounds)));
}

void Registry::AddGaugeFn(std::string name, std::string help,
                          std::function<double()> fn) {
  add(std::make_unique<FnFamily>(std::move(name), std::move(help),
                                 internal::Type::kGauge, std::move(fn)));
}

void Registry::AddCounterFn(std::string name, std::string help,
                            std::function<double()> fn) {
  add(std::make_unique<FnFamily>(std::move(name), std::move(help),
                                 internal::Type::kCounter, std::move(fn)));
}

std::string Registry::Render() const {
  // Families are never removed, so they may be rendered outside the lock;
  // a callback that registers a family then cannot deadlock.
  std::vector<const internal::FamilyBase*> families;
  {
    std::lock_guard<std::mutex> lock(mu_);
    families.reserve(families_.size());
    // Copies plain pointers, because another thread may add a family during rendering and make the
    // list reallocate.
    for (const auto& f : families_) families.push_back(f.get());
  }
  std::string out;
  for (const internal::FamilyBase* f : families) f->Render(&out);
  return out;
}

}  // namespace halvoro::prom
