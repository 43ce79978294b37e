#ifndef HALVORO_CMD_MCP_AUTH_INTROSPECT_H_
#define HALVORO_CMD_MCP_AUTH_INTROSPECT_H_

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cmd/mcp/auth/clock.h"
#include "cmd/mcp/auth/fetch.h"
#include "cmd/mcp/auth/jwt.h"
#include "cmd/mcp/auth/keys.h"
#include "cmd/mcp/auth/outcome.h"

namespace halvoro::mcp {

// SHA-256 of `text`, 32 raw bytes.
std::string sha256(std::string_view text);

// Checks opaque tokens by asking the authorization server's introspection
// endpoint (found through its metadata) with this side's own client
// credentials. An active token must name this endpoint in its aud; its exp,
// nbf and iss are checked as a JWT's are, where present. Answers are kept by
// the token's SHA-256 (never the token): a valid one until the token's exp
// or for `max_age`, whichever ends first, among at most `max_entries`;
// refusals apart, for `refusal_age` among at most `max_refusals`, so that
// random tokens never push out valid answers (the oldest go first in
// each). Checks of one token while it is being asked about wait for that
// one answer; at most `max_in_flight` tokens are asked about at once, and a
// check beyond is unavailable at once. Safe to use from any thread; the
// fetcher must stop before the introspector is destroyed.
class Introspector {
 public:
  struct Options {
    size_t max_entries = 10000;
    std::chrono::seconds max_age{60};
    size_t max_refusals = 1000;
    std::chrono::seconds refusal_age{10};
    size_t max_in_flight = 16;
    std::chrono::seconds retry{5};  // between attempts at the metadata
  };

  Introspector(Fetcher& fetcher, std::string issuer, ClaimRules rules,
               std::string client_id, std::string client_secret, Clock clock,
               Options options);
  Introspector(const Introspector&) = delete;
  Introspector& operator=(const Introspector&) = delete;

  // Starts looking up the server's metadata.
  void prefetch();

  // `done` runs on the calling thread when the answer is kept or too many
  // are asked about, else on the fetcher's thread.
  void check(std::string_view token, CheckDone done);

 private:
  using Time = std::chrono::steady_clock::time_point;
  // Answers by SHA-256, for at most `max_entries` of them, oldest out.
  class Answers {
   public:
    explicit Answers(size_t max_entries) : max_entries_(max_entries) {}
    // The answer kept for `hash` until after `now`; drops one that ran out.
    std::optional<CheckOutcome> find(const std::string& hash, Time now);
    void put(const std::string& hash, CheckOutcome outcome, Time until);

   private:
    struct Entry {
      CheckOutcome outcome{};
      Time until{};
      std::list<std::string>::iterator age{};  // its place in order_
    };
    void erase(std::unordered_map<std::string, Entry>::iterator it);
    size_t max_entries_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> order_;  // oldest first
  };
  using EndpointDone = std::function<void(const std::string& endpoint,
                                          const std::string& error)>;

  void withEndpoint(EndpointDone done);
  void discovered(absl::StatusOr<ServerMetadata> metadata);
  CheckOutcome judge(const FetchResult& answer,
                     std::chrono::steady_clock::duration* keep) const;
  void finish(const std::string& hash, CheckOutcome outcome,
              std::chrono::steady_clock::duration keep);

  Fetcher& fetcher_;
  const std::string issuer_;
  const ClaimRules rules_;
  const std::string client_id_;
  const std::string client_secret_;
  const Clock clock_;
  const Options options_;

  std::mutex mu_;
  // Guarded by mu_.
  Answers valid_;
  Answers refused_;
  std::unordered_map<std::string, std::vector<CheckDone>> asking_;
  std::string endpoint_;  // empty until the metadata named one
  std::string metadata_error_;
  bool discovering_ = false;
  std::optional<Time> last_discovery_;
  std::vector<EndpointDone> endpoint_waiters_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_AUTH_INTROSPECT_H_
