/*
 * Assembles the hooks for HTTP serving: backend readiness, metrics, scope tables and, as the
 * settings ask, token checks and a rate limiter. The returned object owns the verifier and the
 * limiter while its hooks hold raw pointers to them, so the hooks must not be used after it is
 * gone.
 */
#include "cmd/mcp/http_serving.h"

#include <string>
#include <utility>

#include "cmd/mcp/backend/backend.h"
#include "cmd/mcp/tools/registry.h"

namespace halvoro::mcp {

absl::StatusOr<std::unique_ptr<HttpServing>> makeHttpServing(
    const Server& server, const HttpSettings& http,
    std::shared_ptr<grpc::Channel> channel, std::chrono::seconds keys_max_age,
    const EndpointCredentials& credentials) {
  auto serving = std::make_unique<HttpServing>();
  // Never deleted, because the observer below captures it by reference and stays set even if this
  // function later returns an error.
  HttpMetrics& metrics = *new HttpMetrics(server);
  setCallObserver([&metrics](std::string_view method, double seconds) {
    metrics.backendCall(method, seconds);
  });
  HttpHooks& hooks = serving->hooks;
  hooks.backend_ready = [channel = std::move(channel)] {
    // Asking for the state also makes an idle channel start connecting, so polling readiness helps
    // bring it about.
    return channel->GetState(/*try_to_connect=*/true) == GRPC_CHANNEL_READY;
  };
  hooks.metrics = &metrics;
  // What a token's scopes grant: the tool scopes by name.
  for (const Scope& scope : scopeTable()) hooks.scopes.emplace_back(scope.name);
  // A tool that no scope admits gets no entry at all, rather than an empty list.
  for (const std::string& tool : toolNames()) {
    for (std::string_view scope : scopesAdmitting(tool))
      hooks.tool_scopes[tool].emplace_back(scope);
  }
  if (http.auth != HttpAuth::kForward) {
    // Forward mode was ruled out above, so any mode but kJwt is built as introspection.
    absl::StatusOr<std::unique_ptr<Verifier>> made = Verifier::Create(
        {.mode = http.auth == HttpAuth::kJwt ? AuthMode::kJwt
                                             : AuthMode::kIntrospect,
         .authorization_servers = http.auth_servers,
         .resource = http.public_url,
         .scope_prefix = http.scope_prefix,
         .ca_file = credentials.ca_file,
         .client_id = credentials.client_id,
         .client_secret = credentials.client_secret,
         .backend_token = http.backend_token == HttpBackendToken::kForward
                              ? BackendToken::kForward
                              : BackendToken::kExchange,
         .backend_audience = http.backend_audience,
         .keys_max_age = keys_max_age});
    if (!made.ok()) return made.status();
    serving->verifier = *std::move(made);
    hooks.verifier = serving->verifier.get();
  }
  if (http.caller_rate > 0) {
    serving->rate = std::make_unique<RateLimiter>(
        RatePolicy{.rate = static_cast<double>(http.caller_rate),
                   .burst = static_cast<int64_t>(http.caller_burst)});
    hooks.rate = serving->rate.get();
  }
  return serving;
}

}  // namespace halvoro::mcp
