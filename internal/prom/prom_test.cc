/*
 * Checks the metrics library mainly through the text a Registry renders. Tests register families,
 * update them, call Render(), and compare either the exact text or single samples read back out of
 * it. checkExposition() serves as a second, format-only judge beside the exact comparisons, and
 * sampleValue() turns one rendered line back into a number. Broken registration rules abort the
 * process, so they are exercised in death tests that match the text on stderr.
 */
#include "internal/prom/prom.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/prom/process_metrics.h"

namespace halvoro::prom {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Holds `text` to the exposition grammar as this library writes it: every
// line a "# HELP", a "# TYPE" or a sample `name{label="value",...} value`;
// HELP then TYPE once per family before its samples; samples named after
// the family (plus _bucket/_sum/_count for histograms), none repeated.
// Returns the first problem, or "" when there is none.
std::string checkExposition(const std::string& text) {
  // In help text a backslash may appear only as `\\` or `\n`, while a double quote stands bare.
  // regex_match must consume the whole line, so trailing text fails too.
  static const std::regex kHelp(
      R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (?:[^\\\n]|\\[\\n])*)");
  static const std::regex kType(
      R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
  // Group 1 is the metric name, group 2 the whole label block with its braces, group 3 the value.
  // The block is optional, but once opened it needs at least one label, so `g{}` and a trailing
  // comma are rejected.
  static const std::regex kSample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*))"
      R"((\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")"
      R"((?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")*\})?)"
      R"( ([+-]Inf|NaN|-?[0-9]+(?:\.[0-9]+)?(?:e[+-][0-9]+)?))");
  // This has to be tested up front: std::getline returns a last line the same way with or without
  // its line feed. Empty text passes.
  if (!text.empty() && text.back() != '\n') return "no final line feed";
  std::set<std::string> helped, typed, series;
  std::string family, type;
  std::istringstream lines(text);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    const std::string at = " in line: " + line;
    if (std::regex_match(line, m, kHelp)) {
      if (!helped.insert(m[1]).second) return "second HELP" + at;
      family = m[1];
      // An empty type means "HELP seen, TYPE still due". It lets the TYPE branch accept exactly
      // one line and makes a sample that comes too early fail.
      type.clear();
    } else if (std::regex_match(line, m, kType)) {
      // Before the first HELP, `family` is empty and no name can equal it, so a leading TYPE line
      // is caught here as well.
      if (m[1] != family || !type.empty()) return "TYPE not after HELP" + at;
      if (!typed.insert(m[1]).second) return "second TYPE" + at;
      type = m[2];
      if (type == "counter" && !family.ends_with("_total")) {
        return "counter without _total" + at;
      }
    } else if (std::regex_match(line, m, kSample)) {
      if (type.empty()) return "sample before TYPE" + at;
      const std::string name = m[1];
      // The suffixes count only for histograms: after a gauge `x`, a sample named `x_sum` is
      // foreign.
      const bool histogram_part =
          type == "histogram" &&
          (name == family + "_bucket" || name == family + "_sum" ||
           name == family + "_count");
      if (name != family && !histogram_part) return "foreign sample" + at;
      // The key is the name plus the label block as written, or the name alone without labels. One
      // name with different label values is therefore no repeat.
      if (!series.insert(name + m[2].str()).second) {
        return "repeated series" + at;
      }
    } else {
      return "bad line" + at;
    }
  }
  return "";
}

// The value of the sample line that starts with `series` and a space.
double sampleValue(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The added space makes the match end where the series does: `h` finds neither `h_count 4` nor
    // `h{a="b"} 1`. Callers must give labels in rendered order, with their escapes.
    if (line.starts_with(series + " ")) {
      // strtod also reads the spellings `+Inf` and `NaN`. Counts come back as doubles, so they are
      // exact only up to 2^53.
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  // The failure is recorded without stopping the test. The NaN returned afterwards equals nothing,
  // so an EXPECT_EQ on it fails too, and a caller that expects NaN still has this failure on
  // record.
  ADD_FAILURE() << "no series " << series << " in:\n" << text;
  return std::nan("");
}

// Pins the full layout: families in registration order, series sorted by label values.
// `initialize` is touched after `tools/call` and still comes out first.
TEST(PromTest, RendersExactText) {
  Registry r;
  CounterFamily& requests =
      r.AddCounter("mcp_requests_total", "MCP requests by method and outcome.",
                   {"method", "outcome"});
  requests.With({"tools/call", "ok"}).Inc(3);
  requests.With({"initialize", "ok"}).Inc();
  // Looking a series up is enough to create it, so it renders with the value 0.
  requests.With({"tools/call", "error"});
  r.AddGauge("http_connections", "Connections open.").With({}).Add(2);
  r.AddGaugeFn("calls_waiting", "Calls waiting for a slot.", [] { return 7; });
  HistogramFamily& latency =
      r.AddHistogram("backend_call_seconds", "Backend call time.",
                     {0.0005, 0.25, 1}, {"tool"});
  Histogram& h = latency.With({"task_get"});
  // 0.25 equals a bound and falls in its bucket, both 0.5s go under 1, and 4 only under +Inf,
  // giving cumulative counts 0, 1, 3, 4. The values are exact in binary, so the sum is exactly
  // 5.25.
  for (double v : {0.25, 0.5, 0.5, 4.0}) h.Observe(v);
  r.AddCounter("empty_total", "A family with labels and no series yet.", {"x"});

  const std::string text = r.Render();
  EXPECT_EQ(text,
            R"(# HELP mcp_requests_total MCP requests by method and outcome.
# TYPE mcp_requests_total counter
mcp_requests_total{method="initialize",outcome="ok"} 1
mcp_requests_total{method="tools/call",outcome="error"} 0
mcp_requests_total{method="tools/call",outcome="ok"} 3
# HELP http_connections Connections open.
# TYPE http_connections gauge
http_connections 2
# HELP calls_waiting Calls waiting for a slot.
# TYPE calls_waiting gauge
calls_waiting 7
# HELP backend_call_seconds Backend call time.
# TYPE backend_call_seconds histogram
backend_call_seconds_bucket{tool="task_get",le="0.0005"} 0
backend_call_seconds_bucket{tool="task_get",le="0.25"} 1
backend_call_seconds_bucket{tool="task_get",le="1"} 3
backend_call_seconds_bucket{tool="task_get",le="+Inf"} 4
backend_call_seconds_sum{tool="task_get"} 5.25
backend_call_seconds_count{tool="task_get"} 4
# HELP empty_total A family with labels and no series yet.
# TYPE empty_total counter
)");
  EXPECT_EQ(checkExposition(text), "");
}

TEST(PromTest, EscapesLabelValuesAndHelp) {
  // Each pair is a raw label value and its rendered form. Tabs and valid UTF-8 pass unchanged. In
  // the `bad` case 0xFF can never occur in UTF-8 and 0xC3 lacks its second byte, so each becomes
  // its own U+FFFD (EF BF BD).
  const std::pair<std::string, std::string> kCases[] = {
      {"plain", "plain"},
      {R"(C:\dir)", R"(C:\\dir)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"tab\there", "tab\there"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF\xC3", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [value, want] : kCases) {
    SCOPED_TRACE(value);
    // A metric name may be registered once per registry, so every case that reuses `g` needs a
    // fresh one.
    Registry r;
    r.AddGauge("g", "h", {"v"}).With({value}).Set(1);
    const std::string text = r.Render();
    EXPECT_NE(text.find("\ng{v=\"" + want + "\"} 1\n"), std::string::npos)
        << text;
    EXPECT_EQ(checkExposition(text), "");
  }
  Registry r;
  // Help text differs from label values in one point: quotes are not escaped, only backslashes and
  // line feeds.
  r.AddGauge("g", "back\\slash \"quoted\"\nnext");
  EXPECT_TRUE(r.Render().starts_with(
      "# HELP g back\\\\slash \"quoted\"\\nnext\n# TYPE g gauge\n"));
}

TEST(PromTest, WritesNumbersPrometheusParses) {
  // The cases sit on both sides of the switches to exponent form: 1e20 is written out in digits
  // and 1e21 is not, 0.0005 stays decimal and 1e-5 does not. 0.1 + 0.2 needs 17 significant digits
  // to read back as the same double.
  const std::pair<double, std::string_view> kCases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {123456789012, "123456789012"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.0005, "0.0005"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-5, "1e-05"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, want] : kCases) {
    SCOPED_TRACE(want);
    Registry r;
    r.AddGauge("g", "h").With({}).Set(v);
    const std::string text = r.Render();
    EXPECT_TRUE(text.ends_with("\ng " + std::string(want) + "\n")) << text;
    EXPECT_EQ(checkExposition(text), "");
  }
  Registry r;
  // Counters must be printed as integers. Passing this value through a double would round it to
  // 2^64, which ends in 616 instead of 615.
  r.AddCounter("c_total", "h").With({}).Inc(UINT64_MAX);
  EXPECT_TRUE(r.Render().ends_with("\nc_total 18446744073709551615\n"));
}

TEST(PromHistogramTest, BucketsAreCumulative) {
  Registry r;
  Histogram& h = r.AddHistogram("h", "x", {1, 2, 3}).With({});
  // Bounds are inclusive; NaN and values past the last bound count only in
  // +Inf.
  for (double v : {-1.0, 1.0, 1.5, 2.0, 3.0, 10.0, std::nan("")}) {
    h.Observe(v);
  }
  const std::string text = r.Render();
  // -1 and 1 make 2; 1.5 and 2 bring it to 4; 3 makes 5; 10 and NaN appear only in +Inf, for 7.
  EXPECT_EQ(sampleValue(text, "h_bucket{le=\"1\"}"), 2);
  EXPECT_EQ(sampleValue(text, "h_bucket{le=\"2\"}"), 4);
  EXPECT_EQ(sampleValue(text, "h_bucket{le=\"3\"}"), 5);
  EXPECT_EQ(sampleValue(text, "h_bucket{le=\"+Inf\"}"), 7);
  EXPECT_EQ(sampleValue(text, "h_count"), 7);
  // A single NaN observation turns the sum into NaN for good, while the counts stay usable.
  EXPECT_TRUE(std::isnan(sampleValue(text, "h_sum")));
  EXPECT_EQ(checkExposition(text), "");

  Registry no_bounds;
  // Without bounds only the implicit +Inf bucket is left, and it still counts every observation.
  no_bounds.AddHistogram("n", "x", {}).With({}).Observe(-3);
  EXPECT_TRUE(no_bounds.Render().ends_with(
      "n_bucket{le=\"+Inf\"} 1\nn_sum -3\nn_count 1\n"));
}

// Four threads update shared series while a fifth renders continuously. It checks that no update
// is lost and that text rendered midway still obeys the grammar.
TEST(PromTest, ConcurrentUpdatesSumExactly) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  Registry r;
  CounterFamily& by_parity = r.AddCounter("ops_total", "x", {"parity"});
  Counter& shared = r.AddCounter("shared_total", "x").With({});
  Gauge& in_flight = r.AddGauge("in_flight", "x").With({});
  Histogram& h = r.AddHistogram("t_seconds", "x", {0.25, 1}).With({});

  std::atomic<bool> done{false};
  // Needs no lock: only the scraper touches it until join(), and the main thread reads it after
  // that.
  std::string problem;
  std::thread scraper([&] {
    // Stops at the first problem, so a later good render cannot overwrite it.
    while (!done.load() && problem.empty())
      problem = checkExposition(r.Render());
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // With() is called in every round on purpose, so that lookup and first creation compete
        // with the other threads and with Render(). Each thread alternates between the two values,
        // and kRounds is even, so each series gets half of the 80000 increments.
        by_parity.With({(i + t) % 2 == 0 ? "even" : "odd"}).Inc();
        shared.Inc(2);
        in_flight.Add(1);
        // 0.5 lands in the bucket for 1 and 2 only in +Inf. Both are exact in binary, so the total
        // does not depend on the order in which threads add.
        h.Observe(i % 2 == 0 ? 0.5 : 2);
        in_flight.Add(-1);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  // Set only after the workers have joined, so the scraper keeps running for as long as updates
  // do.
  done = true;
  scraper.join();
  EXPECT_EQ(problem, "");

  const std::string text = r.Render();
  constexpr double kTotal = kThreads * kRounds;
  EXPECT_EQ(sampleValue(text, "ops_total{parity=\"even\"}"), kTotal / 2);
  EXPECT_EQ(sampleValue(text, "ops_total{parity=\"odd\"}"), kTotal / 2);
  EXPECT_EQ(sampleValue(text, "shared_total"), 2 * kTotal);
  EXPECT_EQ(sampleValue(text, "in_flight"), 0);
  EXPECT_EQ(sampleValue(text, "t_seconds_bucket{le=\"1\"}"), kTotal / 2);
  EXPECT_EQ(sampleValue(text, "t_seconds_count"), kTotal);
  // 40000 observations of 0.5 give 20000 and 40000 of 2 give 80000, so the sum is 100000.
  EXPECT_EQ(sampleValue(text, "t_seconds_sum"), kTotal / 2 * 0.5 + kTotal);
}

TEST(PromProcessTest, PresentAndPlausible) {
  Registry r;
  AddProcessMetrics(r);
  const std::string before = r.Render();
  EXPECT_EQ(checkExposition(before), "");

  const double cpu = sampleValue(before, "process_cpu_seconds_total");
  const double rss = sampleValue(before, "process_resident_memory_bytes");
  const double vsz = sampleValue(before, "process_virtual_memory_bytes");
  const double fds = sampleValue(before, "process_open_fds");
  const double max_fds = sampleValue(before, "process_max_fds");
  const double start = sampleValue(before, "process_start_time_seconds");
  EXPECT_GE(cpu, 0);
  EXPECT_GT(rss, 1 << 20);  // A running test program holds at least 1 MiB.
  EXPECT_GE(vsz, rss);
  EXPECT_GE(fds, 3);  // stdin, stdout, stderr
  EXPECT_GE(max_fds, fds);
  const double now = static_cast<double>(std::time(nullptr));
  // std::time() drops the fraction of the second, so a process that has just started may seem to
  // begin slightly after `now`.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 24 * 3600);

  // One more descriptor shows at the next render.
  const int fd = open("/dev/null", O_RDONLY);
  // Stops the test here, because without a new descriptor the next comparison would mean nothing.
  ASSERT_GE(fd, 0);
  // Rendering the same registry again must read the count afresh. The exact +1 holds only if
  // nothing else in the process opens or closes a descriptor between the two renders.
  EXPECT_EQ(sampleValue(r.Render(), "process_open_fds"), fds + 1);
  close(fd);
}

TEST(PromTest, AcceptsEdgeNames) {
  Registry r;
  r.AddGauge(":a", "x");
  // A single leading underscore is allowed in a label name; only two are reserved. Colons are fine
  // in metric names, though not in label names.
  r.AddGauge("a:b_C9", "x", {"_", "a_1", "B"}).With({"1", "2", "3"}).Set(1);
  r.AddCounter("_total", "x");
  EXPECT_EQ(checkExposition(r.Render()), "");
}

TEST(PromDeathTest, AbortsOnBrokenRules) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which matters when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each case pairs the call that must abort with a pattern searched for in stderr, so a fragment
  // of the message is enough.
  const std::pair<std::function<void(Registry&)>, std::string> kCases[] = {
      {[](Registry& r) { r.AddGauge("", "x"); }, "metric name \"\" is not"},
      {[](Registry& r) { r.AddGauge("1a", "x"); }, "metric name \"1a\" is not"},
      {[](Registry& r) { r.AddGauge("a-b", "x"); },
       "metric name \"a-b\" is not"},
      {[](Registry& r) { r.AddCounter("requests", "x"); },
       "counter requests: name must end in _total"},
      {[](Registry& r) {
         r.AddCounterFn("cpu_seconds", "x", [] { return 0; });
       },
       "counter cpu_seconds: name must end in _total"},
      {[](Registry& r) { r.AddGauge("g", "x", {"a:b"}); },
       "metric g: label name \"a:b\" is not valid"},
      {[](Registry& r) { r.AddGauge("g", "x", {"1a"}); },
       "metric g: label name \"1a\" is not valid"},
      {[](Registry& r) { r.AddGauge("g", "x", {"__name"}); },
       "label name \"__name\" is reserved"},
      {[](Registry& r) {
         r.AddGauge("g", "x", {"a", "b", "a"});
       },
       "label name \"a\" is repeated"},
      {[](Registry& r) { r.AddHistogram("h", "x", {1}, {"le"}); },
       "label name \"le\" is reserved for histogram buckets"},
      {[](Registry& r) {
         r.AddHistogram("h", "x", {1, 1});
       },
       "metric h: bucket bounds must be finite and strictly increasing"},
      {[](Registry& r) {
         r.AddHistogram("h", "x", {1, kInf});
       },
       "metric h: bucket bounds must be finite"},
      {[](Registry& r) {
         // Callback gauges share one set of names with ordinary families, so the second
         // registration aborts.
         r.AddGauge("g", "x");
         r.AddGaugeFn("g", "x", [] { return 0; });
       },
       "metric g is repeated"},
      {[](Registry& r) { r.AddGauge("g", "x", {"a"}).With({}); },
       "metric g: 0 label values for 1 label names"},
      {[](Registry& r) { r.AddCounter("c_total", "x").With({"a"}); },
       "metric c_total: 1 label values for 0 label names"},
  };
  for (const auto& [act, message] : kCases) {
    SCOPED_TRACE(message);
    // The registry is built inside the statement, so both it and the abort belong to the child
    // process, and the loop goes on to the next case.
    EXPECT_DEATH(
        {
          Registry r;
          act(r);
        },
        message);
  }
}

}  // namespace
}  // namespace halvoro::prom
