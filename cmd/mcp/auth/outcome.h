#ifndef HALVORO_CMD_MCP_AUTH_OUTCOME_H_
#define HALVORO_CMD_MCP_AUTH_OUTCOME_H_

#include <functional>
#include <string>
#include <utility>

#include "cmd/mcp/auth/jwt.h"

namespace halvoro::mcp {

// How a token check ended.
struct CheckOutcome {
  enum class Kind {
    kValid,        // `facts` hold what the token says
    kInvalid,      // refuse the token (401); `description` says why
    kUnavailable,  // the authorization server could not be asked (503)
    kForbidden,    // valid, but no token for the backend was issued (403)
  };
  Kind kind = Kind::kInvalid;
  TokenFacts facts{};
  std::string description{};  // fit for error_description; no secret in it
  // What the backend calls made for a valid token carry: a token issued for
  // the backend, never the caller's own unless it names the backend too.
  std::string backend_token{};

  static CheckOutcome valid(TokenFacts facts) {
    return {.kind = Kind::kValid, .facts = std::move(facts)};
  }
  static CheckOutcome invalid(std::string why) {
    return {.kind = Kind::kInvalid, .description = std::move(why)};
  }
  static CheckOutcome unavailable(std::string why) {
    return {.kind = Kind::kUnavailable, .description = std::move(why)};
  }
  static CheckOutcome forbidden(std::string why) {
    return {.kind = Kind::kForbidden, .description = std::move(why)};
  }
};

using CheckDone = std::function<void(CheckOutcome)>;

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_AUTH_OUTCOME_H_
