#ifndef HALVORO_CMD_MCP_HTTP_PROTECTED_RESOURCE_H_
#define HALVORO_CMD_MCP_HTTP_PROTECTED_RESOURCE_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/mcp/http/http_settings.h"

namespace halvoro::mcp {

// The endpoint as an OAuth protected resource: the metadata document that
// tells clients where to get a token (RFC 9728), served when the settings
// name a public URL and authorization servers, and the challenge a request
// refused for its token carries.
class ProtectedResource {
 public:
  // `scopes`: the scope names the document lists as scopes_supported
  // (none: the member is left out).
  ProtectedResource(const HttpSettings& settings,
                    const std::vector<std::string>& scopes);

  // True for a path the document is served at: the public URL's own
  // well-known path and the root one.
  bool servesAt(std::string_view path) const;
  // The document; empty when none is served.
  const std::string& document() const { return document_; }

  // The WWW-Authenticate value: "Bearer", then `error` (error="<error>",
  // when not empty), then each of `params` (name and value, quoted here),
  // then resource_metadata="<the document's URL>" when one is served; each
  // after ", " but the first, after " ".
  std::string challenge(
      std::string_view error,
      std::initializer_list<std::pair<std::string_view, std::string_view>>
          params = {}) const;

 private:
  std::string url_;   // of the document; empty: none
  std::string path_;  // of the document
  std::string document_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_HTTP_PROTECTED_RESOURCE_H_
