/*
 * Checks a request's Origin and Host against loopback names and configured lists, and cuts the
 * token out of an Authorization header. The Access constructor brings the settings into lower case
 * once; originAllowed() and hostAllowed() bring the incoming value into the same form and compare
 * whole strings. hostPart() strips the port before isLoopbackHost(), which expects a bare
 * lower-case host.
 */
#include "cmd/mcp/http/access.h"

#include <algorithm>
#include <charconv>

#include "cmd/mcp/http/text.h"

namespace halvoro::mcp {
namespace {

using text::lower;
using text::trim;

// "scheme://host[:port]" of a URL, lower case; empty when it is not one.
std::string originOf(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  size_t end = url.find_first_of("/?#", scheme + 3);
  return lower(url.substr(0, end));
}

// The host[:port] part of a URL, lower case.
std::string authorityOf(std::string_view url) {
  std::string origin = originOf(url);
  size_t scheme = origin.find("://");
  return scheme == std::string::npos ? std::string()
                                     : origin.substr(scheme + 3);
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8, in dotted-quad form only.
  if (!host.starts_with("127.")) return false;
  size_t parts = 0;
  const bool bad = text::anyPart(host, '.', [&parts](std::string_view p) {
    int n = 0;
    ++parts;
    return p.empty() || p.size() > 3 ||
           std::from_chars(p.data(), p.data() + p.size(), n).ptr !=
               p.data() + p.size() ||
           n > 255;
  });
  return !bad && parts == 4;
}

namespace {

// hostOf() without the lower-casing: a view into `h`.
std::string_view hostPart(std::string_view h) {
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    return close == std::string_view::npos ? h : h.substr(0, close + 1);
  }
  return h.substr(0, h.rfind(':'));
}

}  // namespace

std::string hostOf(std::string_view host_port) {
  return lower(hostPart(trim(host_port)));
}

Access::Access(const HttpSettings& settings, bool loopback_bound) {
  for (const std::string& o : settings.allowed_origins) {
    std::string_view v = trim(o);
    while (v.ends_with('/')) v.remove_suffix(1);
    // A blank entry must be dropped: kept as an empty string it would equal an empty Origin in
    // originAllowed().
    if (!v.empty()) origins_.push_back(lower(v));
  }
  for (const std::string& h : settings.allowed_hosts) {
    std::string_view v = trim(h);
    if (!v.empty()) hosts_.push_back(lower(v));
  }
  // Set before the public URL adds its host, so a public URL alone does not switch the check on.
  check_hosts_ = loopback_bound || !hosts_.empty();
  if (!settings.public_url.empty()) {
    if (std::string o = originOf(settings.public_url); !o.empty())
      origins_.push_back(std::move(o));
    if (std::string a = authorityOf(settings.public_url); !a.empty())
      hosts_.push_back(std::move(a));
  }
}

bool Access::originAllowed(std::string_view origin) const {
  std::string o = lower(trim(origin));
  while (!o.empty() && o.back() == '/') o.pop_back();
  if (std::find(origins_.begin(), origins_.end(), o) != origins_.end())
    return true;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (o.starts_with(scheme)) {
      std::string_view rest = std::string_view(o).substr(scheme.size());
      if (rest.find_first_of("/?#@") != std::string_view::npos) return false;
      return isLoopbackHost(hostOf(rest));
    }
  }
  return false;  // "null" and anything else that is no web origin
}

bool Access::hostAllowed(std::string_view host) const {
  if (!check_hosts_) return true;
  const std::string_view trimmed = trim(host);
  // Most clients send the name in lower case already: no copy for them.
  std::string lowered;
  // `h` views either the header or `lowered`, which is declared outside the if so that it lives as
  // long as `h`.
  std::string_view h = trimmed;
  if (std::any_of(h.begin(), h.end(),
                  [](char c) { return c >= 'A' && c <= 'Z'; })) {
    lowered = lower(trimmed);
    h = lowered;
  }
  const std::string_view name = hostPart(h);
  if (isLoopbackHost(name)) return true;
  for (const std::string& allowed : hosts_) {
    // An entry without a port matches on any port, one with a port just on that one.
    if (allowed == h || allowed == name) return true;
  }
  return false;
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  std::string_view v = trim(authorization);
  constexpr std::string_view kScheme = "bearer ";
  if (v.size() <= kScheme.size() ||
      !text::iequals(v.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view token = trim(v.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  for (char c : token) {
    // Bytes from 0x80 up fail either way: as negative values where char is signed, above 0x7e
    // where it is not.
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  return token;
}

}  // namespace halvoro::mcp
