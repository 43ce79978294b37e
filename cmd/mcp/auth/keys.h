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

// The lifetime a Cache-Control field value gives: the smallest max-age it
// names (a quoted number too; a huge one saturates), 0 for a max-age that
// is not a number, none without a max-age (no-store and no-cache name no
// lifetime).
std::optional<std::chrono::seconds> cacheMaxAge(std::string_view cache_control);

// The signing keys of each authorization server, fetched through its
// metadata's jwks_uri. A set is used for the age its answer's Cache-Control
// max-age gives, within [refetch, max_age] (max_age without one), and
// fetched again in the background once 80% of it has passed. A failed
// fetch keeps the last good set: past its age it stays in use for `grace`
// more while the server cannot be reached (said once in the log), then no
// more. Safe to use from any thread. The fetcher must stop (be destroyed)
// before the cache is.
class KeyCache {
 public:
  struct Intervals {
    // Between the fetches that unknown kids start.
    std::chrono::seconds refetch{30};
    // Between attempts after a failed fetch.
    std::chrono::seconds retry{5};
    // The longest a key set is used without fetching it again.
    std::chrono::seconds max_age{3600};
    // How long past its age a set is still used while its server cannot
    // be reached.
    std::chrono::seconds grace{24 * 3600};
  };

  KeyCache(Fetcher& fetcher, std::vector<std::string> issuers, Clock clock,
           Intervals intervals);
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // Starts fetching every server's keys.
  void prefetch();

  // What keys() gives.
  struct Keys {
    std::shared_ptr<const KeySet> set{};  // null when none may be used
    // Why there is no set, or why the last fetch failed; empty when it did
    // not.
    std::string error{};
    // The set was fetched less than `refetch` ago: a kid it lacks is not
    // the server's.
    bool fresh = false;
    // Without a set, or with one not fresh: seconds until fetching again
    // may be tried (at least 1).
    int retry_after = 0;
  };
  using KeysDone = std::function<void(const Keys&)>;

  // Hands `done` the keys of `issuer`. It waits for a fetch (one under way,
  // or one started now) when the server has no usable set, when the set is
  // past its age and the server was not known to be unreachable, and, with
  // `unknown_kid` (a token named a kid the set lacks), unless the set is
  // fresh or the last such fetch was less than `refetch` ago. Fetches are
  // never started less than `retry` after a failed one. `done` runs on the
  // calling thread when no fetch is waited for, else on the fetcher's
  // thread.
  void keys(std::string_view issuer, bool unknown_kid, KeysDone done);

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Server {
    std::string issuer{};
    // Guarded by mu_.
    std::shared_ptr<const KeySet> keys{};
    std::string error{};  // of the last fetch; empty when it worked
    Time fetched_at{};    // of `keys`
    Time refresh_at{};
    Time expires_at{};
    bool fetching = false;
    std::optional<Time> last_start{};
    std::optional<Time> last_refetch{};
    bool said_stale = false;  // that the set is used past its age
    bool said_gone = false;   // that it is no longer used
    std::vector<KeysDone> waiters{};
  };

  Keys answer(Server& server, Time now);
  bool mayRetry(const Server& server, Time now) const;
  void fetch(Server& server);
  void fetched(Server& server,
               absl::StatusOr<std::shared_ptr<const KeySet>> keys,
               std::optional<std::chrono::seconds> max_age);

  Fetcher& fetcher_;
  Clock clock_;
  Intervals intervals_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Server>> servers_;  // fixed after construction
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_AUTH_KEYS_H_
