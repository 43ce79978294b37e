/*
 * Turns the OTEL_ environment variables into the settings for making and sending traces, plus a
 * list of warnings. TraceSettingsFrom drives it: it first settles whether traces are switched off,
 * then asks readEndpoint for a usable URL, and only with one in hand runs the other read
 * functions, which fill a single TraceSettings. They share one Reader, which fetches values and
 * collects warnings. A field is overwritten only when its value parses, so the defaults in
 * TraceSettings stand for unset and malformed input alike. The value parsers report bad input as
 * nullopt and leave the warning to their caller.
 */
#include "cmd/mcp/trace/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "cmd/mcp/trace/list_text.h"

namespace halvoro::mcp::trace {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr auto trim = internal::TrimBlanks;

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads the variables, each once, and gathers the warnings.
class Reader {
 public:
  explicit Reader(const std::function<const char*(const char*)>& env)
      : env_(env) {}

  // The trimmed value of `name`; nullopt when unset or blank.
  std::optional<std::string> get(const char* name) const {
    const char* v = env_(name);
    if (v == nullptr) return std::nullopt;
    // The view borrows the text env_ returned, so the result is copied out and does not depend on
    // that text staying as it is.
    const std::string_view t = trim(v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  // The first of `specific` and `general` that is set; `*used` its name.
  std::optional<std::string> either(const char* specific, const char* general,
                                    const char** used) const {
    *used = specific;
    // Being set is what counts, not being valid: a malformed specific value still hides the
    // general one. `*used` lets the caller's warning name the variable that was really read.
    if (std::optional<std::string> v = get(specific)) return v;
    *used = general;
    return get(general);
  }
  // Builds "NAME: problem; fallback". The fallback is only text: the caller must leave the field
  // at that default, and the wording has to follow when a default in TraceSettings changes.
  void warn(std::string_view name, std::string_view problem,
            std::string_view fallback) {
    std::string line(name);
    line.append(": ");
    line.append(problem);
    line.append("; ");
    line.append(fallback);
    warnings.push_back(std::move(line));
  }
  // `problem` names the value itself (safe to show).
  void warnValue(std::string_view name, std::string_view value,
                 std::string_view fallback) {
    std::string problem = "unknown value \"";
    // At most 64 bytes are quoted, which bounds the length of the warning.
    problem.append(value.substr(0, 64));
    problem.append("\"");
    warn(name, problem, fallback);
  }

  std::vector<std::string> warnings;

 private:
  // Held by reference, so the function must outlive the Reader, as it does in TraceSettingsFrom,
  // where the Reader is a local.
  const std::function<const char*(const char*)>& env_;
};

// "true" or "false" in any case; nullopt otherwise.
std::optional<bool> boolValue(std::string_view v) {
  const std::string l = lower(v);
  if (l == "true") return true;
  if (l == "false") return false;
  return std::nullopt;
}

// A whole number in [min, max].
std::optional<int64_t> intValue(std::string_view v, int64_t min, int64_t max) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character that does not fit, so "10s" parses as 10 and is
  // refused by the end check. Overflow and an empty text show up in `ec`.
  if (ec != std::errc() || end != v.data() + v.size() || n < min || n > max)
    return std::nullopt;
  return n;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; nullopt on a broken escape.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the sign: in "a%4" it stands at 1, and 1 + 2 reaches the size of
    // 3, so the text is refused before reading past its end.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2C", hi is 2 and lo is 12, giving 2 * 16 + 12 = 44, a comma.
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

// "k1=v1,k2=v2" with percent-encoded values, as the OTEL_ variables write
// lists. Keys may not be empty; decoded keys and values must be printable
// ASCII (they become HTTP headers or resource attributes). nullopt when
// any member is malformed.
std::optional<Pairs> keyValueList(std::string_view s) {
  Pairs out;
  const bool ok = internal::ForEachMember(s, [&](std::string_view member) {
    // Splits at the first '=' only, so "k=a=b" has the value "a=b".
    const size_t eq = member.find('=');
    if (eq == std::string_view::npos) return false;
    // Splitting and trimming come before decoding, so an encoded comma, '=' or edge blank stays
    // part of the text: "k=%20v" keeps its leading blank.
    std::optional<std::string> key = percentDecode(trim(member.substr(0, eq)));
    std::optional<std::string> value =
        percentDecode(trim(member.substr(eq + 1)));
    if (!key || !value || key->empty()) return false;
    for (const std::string* t : {&*key, &*value}) {
      for (char c : *t) {
        // The check runs on decoded text, where "%0A" has become a line feed. Bytes above 0x7F are
        // refused whether char is signed (negative, so below 0x20) or unsigned.
        if (c < 0x20 || c > 0x7E) return false;
      }
    }
    out.emplace_back(*std::move(key), *std::move(value));
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// An HTTP header's name: letters, digits and !#$%&'*+-.^_`|~.
bool isToken(std::string_view name) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || kMarks.find(c) != std::string_view::npos;
  });
}

struct SamplerName {
  std::string_view name;
  Sampler sampler;
};
constexpr SamplerName kSamplers[] = {
    {"always_on", Sampler::kAlwaysOn},
    {"always_off", Sampler::kAlwaysOff},
    {"traceidratio", Sampler::kRatio},
    {"parentbased_always_on", Sampler::kParentAlwaysOn},
    {"parentbased_always_off", Sampler::kParentAlwaysOff},
    {"parentbased_traceidratio", Sampler::kParentRatio},
};

void readSampler(Reader& r, TraceSettings* s) {
  if (std::optional<std::string> v = r.get("OTEL_TRACES_SAMPLER")) {
    const std::string name = lower(*v);
    bool known = false;
    for (const SamplerName& k : kSamplers) {
      if (k.name == name) {
        s->sampler = k.sampler;
        known = true;
      }
    }
    if (!known)
      r.warnValue("OTEL_TRACES_SAMPLER", *v, "using parentbased_always_on");
  }
  // Only the two ratio samplers use the argument; with another one it is not even read, so a
  // malformed argument then gives no warning.
  if (s->sampler != Sampler::kRatio && s->sampler != Sampler::kParentRatio)
    return;
  if (std::optional<std::string> v = r.get("OTEL_TRACES_SAMPLER_ARG")) {
    char* end = nullptr;
    const double ratio = std::strtod(v->c_str(), &end);
    // The end check refuses trailing text such as "0.5x". The range test is written as a negation
    // so that NaN, which fails both comparisons, is refused too.
    if (end != v->c_str() + v->size() || !(ratio >= 0.0 && ratio <= 1.0)) {
      r.warn("OTEL_TRACES_SAMPLER_ARG", "not a number from 0 to 1",
             "using 1.0");
    } else {
      s->ratio = ratio;
    }
  }
}

void readExport(Reader& r, TraceSettings* s) {
  const char* used = nullptr;
  if (std::optional<std::string> v =
          r.either("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL",
                   "OTEL_EXPORTER_OTLP_PROTOCOL", &used)) {
    // Unlike the sampler and exporter names, the protocol is compared in its exact case. The
    // default is already http/protobuf, so the other branches only warn.
    if (*v == "http/json") {
      s->json = true;
    } else if (*v == "grpc") {
      r.warn(used, "grpc is not supported here", "using http/protobuf");
    } else if (*v != "http/protobuf") {
      r.warnValue(used, *v, "using http/protobuf");
    }
  }
  if (std::optional<std::string> v =
          r.either("OTEL_EXPORTER_OTLP_TRACES_HEADERS",
                   "OTEL_EXPORTER_OTLP_HEADERS", &used)) {
    // The value may hold credentials: it is never shown.
    std::optional<Pairs> headers = keyValueList(*v);
    // Header names are held to a stricter rule than resource keys, which may be any printable
    // ASCII. One bad name discards the whole list rather than sending part of it.
    if (headers && !std::all_of(headers->begin(), headers->end(),
                                [](const auto& h) { return isToken(h.first); }))
      headers.reset();
    if (headers) {
      s->headers = *std::move(headers);
    } else {
      r.warn(used, "not a list of key=value pairs", "sending no headers");
    }
  }
  if (std::optional<std::string> v =
          r.either("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",
                   "OTEL_EXPORTER_OTLP_TIMEOUT", &used)) {
    // From one millisecond to one hour; zero is refused like any other value out of range.
    if (std::optional<int64_t> ms = intValue(*v, 1, 3600000)) {
      s->timeout = std::chrono::milliseconds(*ms);
    } else {
      r.warn(used, "not a number of milliseconds", "using 10000");
    }
  }
}

void readBatches(Reader& r, TraceSettings* s) {
  if (std::optional<std::string> v = r.get("OTEL_BSP_SCHEDULE_DELAY")) {
    if (std::optional<int64_t> ms = intValue(*v, 1, 3600000)) {
      s->delay = std::chrono::milliseconds(*ms);
    } else {
      r.warn("OTEL_BSP_SCHEDULE_DELAY", "not a number of milliseconds",
             "using 5000");
    }
  }
  if (std::optional<std::string> v = r.get("OTEL_BSP_MAX_QUEUE_SIZE")) {
    if (std::optional<int64_t> n = intValue(*v, 1, 1 << 20)) {
      s->queue = static_cast<size_t>(*n);
    } else {
      r.warn("OTEL_BSP_MAX_QUEUE_SIZE", "not a count from 1 to 1048576",
             "using 2048");
    }
  }
  if (std::optional<std::string> v = r.get("OTEL_BSP_MAX_EXPORT_BATCH_SIZE")) {
    if (std::optional<int64_t> n = intValue(*v, 1, 1 << 20)) {
      s->batch = static_cast<size_t>(*n);
    } else {
      r.warn("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "not a count from 1 to 1048576",
             "using 512");
    }
  }
  // Has to follow both reads, since either may change a side. With a queue of 100 and the default
  // batch of 512, the batch becomes 100; no warning is given.
  if (s->batch > s->queue) s->batch = s->queue;
}

void readResource(Reader& r, TraceSettings* s) {
  Pairs attributes;
  if (std::optional<std::string> v = r.get("OTEL_RESOURCE_ATTRIBUTES")) {
    if (std::optional<Pairs> parsed = keyValueList(*v)) {
      attributes = *std::move(parsed);
    } else {
      r.warn("OTEL_RESOURCE_ATTRIBUTES", "not a list of key=value pairs",
             "using none");
    }
  }
  std::string service = kDefaultServiceName;
  // With service.name listed more than once the last one wins, and OTEL_SERVICE_NAME, read
  // afterwards, beats them all.
  for (const auto& [key, value] : attributes) {
    if (key == "service.name") service = value;
  }
  if (std::optional<std::string> v = r.get("OTEL_SERVICE_NAME")) service = *v;
  // Written exactly once and first; the loop below skips the key. "service.name=a,env=ci" with
  // OTEL_SERVICE_NAME=b gives service.name=b, env=ci.
  s->resource.emplace_back("service.name", service);
  for (auto& [key, value] : attributes) {
    if (key != "service.name") s->resource.emplace_back(key, value);
  }
}

// The endpoint, or nullopt when none is configured or it is unusable.
std::optional<Endpoint> readEndpoint(Reader& r) {
  std::string url;
  const char* used = "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT";
  if (std::optional<std::string> v = r.get(used)) {
    // `used` is reassigned inside the call so that the warning below names the variable the URL
    // came from. A malformed traces endpoint does not fall back to this one.
    url = *v;
  } else if (std::optional<std::string> base =
                 r.get(used = "OTEL_EXPORTER_OTLP_ENDPOINT")) {
    url = *base;
    // back() needs a non-empty string, which get() guarantees by turning blank values into
    // nullopt.
    if (url.back() != '/') url.push_back('/');
    url.append("v1/traces");
  } else {
    return std::nullopt;
  }
  std::optional<Endpoint> endpoint = ParseEndpoint(url);
  if (!endpoint) r.warn(used, "not an http or https URL", "traces are off");
  return endpoint;
}

}  // namespace

std::optional<Endpoint> ParseEndpoint(std::string url) {
  Endpoint e;
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    e.tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const size_t path = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path);
  // A query alone gets the root path before it.
  if (path == std::string_view::npos) {
    e.target = "/";
  } else {
    if (rest[path] == '?') e.target = "/";
    e.target.append(rest.substr(path));
  }
  // Fragments and user names are refused, not silently dropped.
  if (e.target.find('#') != std::string::npos ||
      authority.find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    e.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    // After the bracket there may be nothing, or a colon with at least one character; "[::1]x" and
    // "[::1]:" are refused.
    if (!after.empty() && (after.front() != ':' || after.size() == 1))
      return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    e.host = std::string(authority.substr(0, colon));
    // Without a colon, substr above took the whole authority as host and `port` stays empty, which
    // selects the scheme's default below.
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (e.host.empty()) return std::nullopt;
  for (char c : e.target) {
    // A blank or control character in the target would break the HTTP request line it ends up in.
    if (c <= 0x20 || c > 0x7E) return std::nullopt;
  }
  if (!port.empty() && !intValue(port, 1, 65535)) return std::nullopt;
  // The port is kept as the text given, once it has been checked to be a number from 1 to 65535.
  e.port = port.empty() ? (e.tls ? "443" : "80") : std::string(port);
  e.url = std::move(url);
  return e;
}

TraceSetup TraceSettingsFrom(
    const std::function<const char*(const char*)>& env) {
  Reader r(env);
  TraceSetup setup;
  bool off = false;
  if (std::optional<std::string> v = r.get("OTEL_SDK_DISABLED")) {
    std::optional<bool> disabled = boolValue(*v);
    if (!disabled) r.warnValue("OTEL_SDK_DISABLED", *v, "using false");
    off = disabled.value_or(false);
  }
  // Read even when the SDK is already disabled, so an unknown exporter is still reported. It can
  // only turn traces off, not back on.
  if (std::optional<std::string> v = r.get("OTEL_TRACES_EXPORTER")) {
    const std::string name = lower(*v);
    if (name == "none") {
      off = true;
    } else if (name != "otlp") {
      r.warnValue("OTEL_TRACES_EXPORTER", *v, "using otlp");
    }
  }
  std::optional<Endpoint> endpoint;
  // When traces are off the endpoint is not looked at, so a bad URL brings no warning; nor do the
  // variables read below, which need an endpoint first.
  if (!off) endpoint = readEndpoint(r);
  if (endpoint) {
    TraceSettings s;
    s.endpoint = *std::move(endpoint);
    readExport(r, &s);
    readBatches(r, &s);
    readResource(r, &s);
    readSampler(r, &s);
    setup.settings = std::move(s);
  }
  // Moved out last, because every reader above may still add to it.
  setup.warnings = std::move(r.warnings);
  return setup;
}

}  // namespace halvoro::mcp::trace
