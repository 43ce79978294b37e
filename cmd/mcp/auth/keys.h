#ifndef HALVORO_CMD_MCP_AUTH_KEYS_H_
#define HALVORO_CMD_MCP_AUTH_KEYS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "cmd/mcp/auth/clock.h"
#include "cmd/mcp/auth/fetch.h"
#include "cmd/mcp/auth/jwt.h"

namespace halvoro::mcp {

// What this side reads of an authorization server's metadata.
struct ServerMetadata {
  std::string issuer{};
  std::string jwks_uri{};                // empty when the server names none
  std::string introspection_endpoint{};  // empty when the server names none
  std::string token_endpoint{};          // empty when the server names none
};

// Where an issuer's metadata may be: first the OAuth well-known URI placed
// between host and path, then OpenID's appended to the issuer.
std::vector<std::string> metadataUrls(std::string_view issuer);

// Fetches the metadata of `issuer` from metadataUrls(), in order, taking
// the first document that is a JSON object whose "issuer" equals `issuer`.
// `done` runs on the fetcher's thread.
void discoverMetadata(Fetcher& fetcher, const std::string& issuer,
                      std::function<void(absl::StatusOr<ServerMetadata>)> done);

// The signing keys of each authorization server, fetched through its
// metadata's jwks_uri and kept until a newer set arrives: a failed fetch
// keeps the last good set. Safe to use from any thread. The fetcher must
// stop (be destroyed) before the cache is.
class KeyCache {
 public:
  struct Intervals {
    // Between the fetches that unknown kids start.
    std::chrono::seconds refetch{30};
    // Between attempts while a server has no key set yet.
    std::chrono::seconds retry{5};
  };

  KeyCache(Fetcher& fetcher, std::vector<std::string> issuers, Clock clock,
           Intervals intervals);
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // Starts fetching every server's keys.
  void prefetch();

  // Hands `done` the key set of `issuer` (null while none was ever fetched)
  // and, when the last fetch failed, why. When the server has no set yet or
  // `refresh` is true (a token named a kid the set lacks), a fetch starts
  // first unless one is under way (then `done` waits for it) or it would
  // come too soon: less than `retry` after the last attempt while there is
  // no set, less than `refetch` after the last fetch for an unknown kid. `done`
  // runs on the calling thread when no fetch is waited for, else on the
  // fetcher's thread.
  using KeysDone = std::function<void(std::shared_ptr<const KeySet>,
                                      const std::string& error)>;
  void keys(std::string_view issuer, bool refresh, KeysDone done);

 private:
  struct Server {
    std::string issuer{};
    // Guarded by mu_.
    std::shared_ptr<const KeySet> keys{};
    std::string error{};
    bool fetching = false;
    std::optional<std::chrono::steady_clock::time_point> last_start{};
    std::optional<std::chrono::steady_clock::time_point> last_refetch{};
    std::vector<KeysDone> waiters{};
  };

  void fetch(Server& server);
  void fetched(Server& server,
               absl::StatusOr<std::shared_ptr<const KeySet>> keys);

  Fetcher& fetcher_;
  Clock clock_;
  Intervals intervals_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Server>> servers_;  // fixed after construction
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_AUTH_KEYS_H_
