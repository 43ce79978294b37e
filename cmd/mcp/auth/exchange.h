#ifndef HALVORO_CMD_MCP_AUTH_EXCHANGE_H_
#define HALVORO_CMD_MCP_AUTH_EXCHANGE_H_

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

// The form of a token exchange (RFC 8693) that trades `subject_token` for
// an access token for `audience` with `scopes` (space-separated; left out
// when empty).
std::string exchangeForm(std::string_view subject_token,
                         std::string_view audience, std::string_view scopes);

// Gets, for each caller's token, a token issued for the Halvoro server: a
// token exchange at the authorization server's token endpoint (found
// through its metadata), authenticated with this endpoint's own client
// credentials. The caller's token goes to that server alone. Results are
// kept by the caller token's SHA-256 (never the token) until the issued
// token's expiry less `early`, for at most `max_entries` tokens (the oldest
// go first); exchanges of one token while it is being exchanged wait for
// that one answer. Safe to use from any thread; the fetcher must stop
// before the exchanger is destroyed.
class TokenExchanger {
 public:
  struct Options {
    size_t max_entries = 10000;
    std::chrono::seconds early{30};
    std::chrono::seconds retry{5};  // between attempts at the metadata
  };

  // `audience`: the Halvoro server's resource identifier.
  TokenExchanger(Fetcher& fetcher, std::vector<std::string> issuers,
                 std::string audience, std::string client_id,
                 std::string client_secret, Clock clock, Options options);
  TokenExchanger(const TokenExchanger&) = delete;
  TokenExchanger& operator=(const TokenExchanger&) = delete;

  // Trades `token`, which `facts` describe (already checked), for one for
  // the Halvoro server: `done` gets `facts` as valid with backend_token set,
  // forbidden with the server's reason when it refused, or unavailable when
  // it could not be asked. On the calling thread when the answer is kept,
  // else on the fetcher's thread.
  void exchange(std::string_view token, TokenFacts facts, CheckDone done);

 private:
  struct Issued {
    std::string token{};
    std::chrono::steady_clock::time_point until{};
    std::list<std::string>::iterator age{};  // its place in order_
  };
  struct Asking {
    std::vector<std::pair<TokenFacts, CheckDone>> waiters{};
  };
  struct Server {
    std::string issuer{};
    // Guarded by mu_.
    std::string endpoint{};  // empty until the metadata named one
    std::string error{};
    bool discovering = false;
    std::optional<std::chrono::steady_clock::time_point> last_discovery{};
    std::vector<std::function<void()>> waiters{};
  };

  Server* serverFor(const std::string& issuer);
  // Runs `then` once `server`'s token endpoint is known or could not be.
  void withEndpoint(Server& server, std::function<void()> then);
  void ask(Server& server, const std::string& hash, const std::string& token,
           const std::string& scopes);
  // What the token endpoint's answer gives: the issued token and how long
  // to keep it, or the outcome to hand every waiter.
  CheckOutcome judge(const FetchResult& answer,
                     std::chrono::steady_clock::duration* keep) const;
  void finish(const std::string& hash, const CheckOutcome& outcome,
              std::chrono::steady_clock::duration keep);

  Fetcher& fetcher_;
  const std::string audience_;
  const std::string client_id_;
  const std::string client_secret_;
  const Clock clock_;
  const Options options_;
  std::vector<std::unique_ptr<Server>> servers_;  // fixed after construction

  std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, Issued> cache_;  // by SHA-256
  std::list<std::string> order_;                   // oldest first
  std::unordered_map<std::string, Asking> asking_;
};

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_AUTH_EXCHANGE_H_
