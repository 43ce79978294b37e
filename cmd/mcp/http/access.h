#ifndef HALVORO_CMD_MCP_HTTP_ACCESS_H_
#define HALVORO_CMD_MCP_HTTP_ACCESS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mcp/http/http_settings.h"

namespace halvoro::mcp {

// Which pages may call the endpoint (Origin) and under which names it may
// be reached (Host): the guard against DNS rebinding, where a page of a
// foreign site reaches a server on the user's own machine under a name the
// attacker controls. Loopback origins and hosts (localhost, 127.0.0.0/8,
// [::1], any port) are always accepted; so are the public URL's origin and
// host, and those the settings list. A request without Origin (not sent by
// a browser) passes that check. Host is checked when the listener is bound
// to loopback or hosts are listed; otherwise any Host passes.
class Access {
 public:
  Access(const HttpSettings& settings, bool loopback_bound);

  bool originAllowed(std::string_view origin) const;
  bool hostAllowed(std::string_view host) const;

 private:
  std::vector<std::string> origins_;  // lower case, without a trailing /
  std::vector<std::string> hosts_;    // lower case, host or host:port
  bool check_hosts_ = false;
};

// The token of an Authorization header: "Bearer <token>" (the scheme in any
// case) with the token of printable ASCII without blanks. nullopt for any
// other scheme or a malformed token.
std::optional<std::string_view> bearerToken(std::string_view authorization);

// True for a host (no port) that names this machine's loopback interface.
bool isLoopbackHost(std::string_view host);

// The host of a Host header value (host or host:port, [v6]:port), lower
// case.
std::string hostOf(std::string_view host_port);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_HTTP_ACCESS_H_
