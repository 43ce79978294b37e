/*
 * Builds the JSON document that sends clients to the authorization servers, along with the path
 * and URL where clients find it. The constructor does this once, and fills all three strings or
 * leaves all three empty; servesAt() and challenge() then just read them, so an empty string there
 * means that nothing is served.
 */
#include "cmd/mcp/http/protected_resource.h"

#include "cmd/mcp/http/text.h"
#include "internal/jsonw/json_writer.h"

namespace halvoro::mcp {
namespace {

constexpr std::string_view kMetadataPath =
    "/.well-known/oauth-protected-resource";

// `s` as an HTTP quoted-string: quotes and backslashes escaped, control
// characters and anything beyond ASCII as '?'.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c < 0x20 || c > 0x7e ? '?' : c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

ProtectedResource::ProtectedResource(const HttpSettings& settings,
                                     const std::vector<std::string>& scopes) {
  if (settings.public_url.empty() || settings.auth_servers.empty()) return;
  // RFC 9728: the metadata of https://host/path lives at
  // https://host/.well-known/oauth-protected-resource/path.
  const std::string& url = settings.public_url;
  size_t scheme = url.find("://");
  // Starts after "://" so that its slashes are not taken for the path: for the URL in the comment
  // above, `scheme` is 5, the search starts at 8 and `path` is 12.
  size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string origin = url.substr(0, path);
  std::string resource_path =
      path == std::string::npos ? std::string() : url.substr(path);
  while (resource_path.ends_with('/')) resource_path.pop_back();
  path_ = text::cat({kMetadataPath, resource_path});
  url_ = origin + path_;
  std::string doc = "{\"resource\":";
  jsonw::AppendString(url, &doc);
  doc.append(",\"authorization_servers\":[");
  for (size_t i = 0; i < settings.auth_servers.size(); ++i) {
    if (i > 0) doc.push_back(',');
    jsonw::AppendString(settings.auth_servers[i], &doc);
  }
  doc.append("],\"bearer_methods_supported\":[\"header\"]");
  if (!scopes.empty()) {
    doc.append(",\"scopes_supported\":[");
    for (size_t i = 0; i < scopes.size(); ++i) {
      if (i > 0) doc.push_back(',');
      jsonw::AppendString(scopes[i], &doc);
    }
    doc.push_back(']');
  }
  doc.append(",\"resource_name\":\"Halvoro MCP\"}");
  document_ = std::move(doc);
}

bool ProtectedResource::servesAt(std::string_view path) const {
  // The document is tested first, since the root path would match even when none is served.
  return !document_.empty() && (path == path_ || path == kMetadataPath);
}

std::string ProtectedResource::challenge(
    std::string_view error,
    std::initializer_list<std::pair<std::string_view, std::string_view>> params)
    const {
  std::string out = "Bearer";
  std::string_view sep = " ";
  if (!error.empty()) {
    out.append(text::cat({" error=\"", error, "\""}));
    sep = ", ";
  }
  for (const auto& [name, value] : params) {
    out.append(text::cat({sep, name, "=", quoted(value)}));
    sep = ", ";
  }
  if (!url_.empty())
    out.append(text::cat({sep, "resource_metadata=\"", url_, "\""}));
  return out;
}

}  // namespace halvoro::mcp
