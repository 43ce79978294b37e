#include "cmd/mcp/auth/keys.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/mcp/protocol/log.h"

namespace halvoro::mcp {
namespace {

std::string_view withoutTrailingSlash(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

absl::StatusOr<ServerMetadata> readMetadata(const FetchResult& answer,
                                            const std::string& issuer) {
  if (!answer.answered()) return absl::UnavailableError(answer.error);
  if (answer.status != 200) {
    return absl::UnavailableError(absl::StrCat("HTTP status ", answer.status));
  }
  absl::StatusOr<nlohmann::json> doc = parseJsonObject(answer.body);
  if (!doc.ok()) return absl::UnavailableError("metadata is not a JSON object");
  auto text = [&](const char* name) {
    auto it = doc->find(name);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : "";
  };
  ServerMetadata metadata{
      .issuer = text("issuer"),
      .jwks_uri = text("jwks_uri"),
      .introspection_endpoint = text("introspection_endpoint"),
      .token_endpoint = text("token_endpoint")};
  if (metadata.issuer != issuer) {
    return absl::UnavailableError("metadata names another issuer");
  }
  return metadata;
}

void discoverFrom(Fetcher& fetcher,
                  std::shared_ptr<std::vector<std::string>> urls, size_t at,
                  std::string errors, const std::string& issuer,
                  std::function<void(absl::StatusOr<ServerMetadata>)> done) {
  if (at == urls->size()) {
    done(absl::UnavailableError(
        absl::StrCat("no metadata for ", issuer, errors)));
    return;
  }
  const std::string url = (*urls)[at];
  fetcher.get(url, [&fetcher, urls, at, errors = std::move(errors), issuer, url,
                    done = std::move(done)](FetchResult answer) mutable {
    absl::StatusOr<ServerMetadata> metadata = readMetadata(answer, issuer);
    if (metadata.ok()) return done(std::move(metadata));
    absl::StrAppend(&errors, "; ", url, ": ",
                    std::string(metadata.status().message()));
    discoverFrom(fetcher, std::move(urls), at + 1, std::move(errors), issuer,
                 std::move(done));
  });
}

}  // namespace

std::vector<std::string> metadataUrls(std::string_view issuer) {
  const std::string_view base = withoutTrailingSlash(issuer);
  std::vector<std::string> urls;
  const size_t scheme = base.find("://");
  if (scheme != std::string_view::npos) {
    const size_t path = base.find('/', scheme + 3);
    const std::string_view origin = base.substr(0, path);
    const std::string_view rest =
        path == std::string_view::npos ? "" : base.substr(path);
    urls.push_back(absl::StrCat(std::string(origin),
                                "/.well-known/oauth-authorization-server",
                                std::string(rest)));
  }
  urls.push_back(
      absl::StrCat(std::string(base), "/.well-known/openid-configuration"));
  return urls;
}

void discoverMetadata(
    Fetcher& fetcher, const std::string& issuer,
    std::function<void(absl::StatusOr<ServerMetadata>)> done) {
  auto urls = std::make_shared<std::vector<std::string>>(metadataUrls(issuer));
  discoverFrom(fetcher, std::move(urls), 0, "", issuer, std::move(done));
}

std::optional<std::chrono::seconds> cacheMaxAge(
    std::string_view cache_control) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
      s.remove_suffix(1);
    return s;
  };
  std::optional<std::chrono::seconds> age;
  while (!cache_control.empty()) {
    const size_t comma = cache_control.find(',');
    std::string_view directive = trim(cache_control.substr(0, comma));
    cache_control.remove_prefix(
        comma == std::string_view::npos ? cache_control.size() : comma + 1);
    const size_t eq = directive.find('=');
    std::string name(trim(directive.substr(0, eq)));
    for (char& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "max-age") continue;
    std::string_view value =
        eq == std::string_view::npos ? "" : trim(directive.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // Cache-Control deems a malformed max-age stale.
    int64_t seconds = value.empty() ? 0 : -1;
    if (seconds < 0) {
      seconds = 0;
      for (char c : value) {
        if (c < '0' || c > '9') {
          seconds = 0;
          break;
        }
        seconds = std::min<int64_t>(seconds * 10 + (c - '0'), int64_t{1} << 40);
      }
    }
    if (!age || std::chrono::seconds(seconds) < *age)
      age = std::chrono::seconds(seconds);
  }
  return age;
}

KeyCache::KeyCache(Fetcher& fetcher, std::vector<std::string> issuers,
                   Clock clock, Intervals intervals)
    : fetcher_(fetcher), clock_(std::move(clock)), intervals_(intervals) {
  for (std::string& issuer : issuers) {
    servers_.push_back(
        std::make_unique<Server>(Server{.issuer = std::move(issuer)}));
  }
}

void KeyCache::prefetch() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& server : servers_) {
    if (!server->fetching) fetch(*server);
  }
}

namespace {

int secondsUntil(std::chrono::steady_clock::duration left) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return static_cast<int>(std::clamp<int64_t>(seconds, 1, 24 * 3600));
}

}  // namespace

// Called with mu_ held.
bool KeyCache::mayRetry(const Server& server, Time now) const {
  return server.error.empty() || !server.last_start ||
         now - *server.last_start >= intervals_.retry;
}

void KeyCache::keys(std::string_view issuer, bool unknown_kid, KeysDone done) {
  Server* server = nullptr;
  for (auto& each : servers_) {
    if (each->issuer == issuer) server = each.get();
  }
  if (!server) {
    done(Keys{.error = "not a configured authorization server"});
    return;
  }
  Keys keys;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Time now = clock_.steady();
    bool wait = false;
    if (!server->keys || now >= server->expires_at + intervals_.grace) {
      wait = true;  // nothing usable until a fetch works
    } else if (now >= server->expires_at) {
      // Past its age: fetched again first, unless the server is known to be
      // unreachable; then the old set serves while it is tried again.
      wait = server->error.empty();
    } else if (unknown_kid) {
      const bool fresh = now - server->fetched_at < intervals_.refetch;
      const bool allowed = !server->last_refetch ||
                           now - *server->last_refetch >= intervals_.refetch;
      if (!fresh && server->fetching) {
        wait = true;
      } else if (!fresh && allowed && mayRetry(*server, now)) {
        wait = true;
        server->last_refetch = now;
      }
    }
    const bool due = wait || now >= server->refresh_at;
    if (due && !server->fetching && mayRetry(*server, now)) fetch(*server);
    if (wait && server->fetching) {
      server->waiters.push_back(std::move(done));
      return;
    }
    keys = answer(*server, now);
  }
  done(keys);
}

// Called with mu_ held.
KeyCache::Keys KeyCache::answer(Server& server, Time now) {
  Keys keys{.error = server.error};
  auto retry_after = [&] {
    Time next = server.last_start.value_or(now);
    if (!server.error.empty()) next += intervals_.retry;
    if (server.last_refetch) {
      next = std::max(next, *server.last_refetch + intervals_.refetch);
    }
    return secondsUntil(next - now);
  };
  if (!server.keys) {
    keys.retry_after = retry_after();
    return keys;
  }
  const int64_t hours = intervals_.grace.count() / 3600;
  if (now >= server.expires_at + intervals_.grace) {
    if (!server.said_gone) {
      server.said_gone = true;
      logLine(absl::StrCat("auth: ", server.error, "; the key set held is ",
                           hours, " h past its age and no longer used"));
    }
    keys.error = absl::StrCat(server.error, "; the key set held is over ",
                              hours, " h past its age");
    keys.retry_after = retry_after();
    return keys;
  }
  if (now >= server.expires_at && !server.said_stale) {
    server.said_stale = true;
    logLine(absl::StrCat("auth: ", server.error,
                         "; the key set held, past its age, stays in use for "
                         "up to ",
                         hours, " h more"));
  }
  keys.set = server.keys;
  keys.fresh = now - server.fetched_at < intervals_.refetch;
  if (!keys.fresh) keys.retry_after = retry_after();
  return keys;
}

// Called with mu_ held.
void KeyCache::fetch(Server& server) {
  server.fetching = true;
  server.last_start = clock_.steady();
  // The fetcher calls back on its own thread, never inside get().
  discoverMetadata(
      fetcher_, server.issuer,
      [this, &server](absl::StatusOr<ServerMetadata> metadata) {
        if (!metadata.ok()) return fetched(server, metadata.status(), {});
        if (metadata->jwks_uri.empty()) {
          return fetched(
              server, absl::UnavailableError("metadata has no jwks_uri"), {});
        }
        fetcher_.get(metadata->jwks_uri, [this, &server](FetchResult answer) {
          if (!answer.answered()) {
            return fetched(server, absl::UnavailableError(answer.error), {});
          }
          if (answer.status != 200) {
            return fetched(server,
                           absl::UnavailableError(absl::StrCat(
                               "key set: HTTP status ", answer.status)),
                           {});
          }
          auto keys = KeySet::FromJwks(answer.body);
          if (keys.ok() && (*keys)->size() == 0) {
            keys = absl::UnavailableError("key set has no usable key");
          }
          fetched(server, std::move(keys), cacheMaxAge(answer.cache_control));
        });
      });
}

void KeyCache::fetched(Server& server,
                       absl::StatusOr<std::shared_ptr<const KeySet>> keys,
                       std::optional<std::chrono::seconds> max_age) {
  std::vector<KeysDone> waiters;
  Keys current;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Time now = clock_.steady();
    if (keys.ok()) {
      if (server.said_stale || server.said_gone) {
        logLine(absl::StrCat("auth: the keys of ", server.issuer,
                             " are fetched again"));
      }
      const std::chrono::seconds age = std::min(
          intervals_.max_age,
          std::max(max_age.value_or(intervals_.max_age), intervals_.refetch));
      server.keys = *std::move(keys);
      server.error.clear();
      server.fetched_at = now;
      server.refresh_at = now + age * 4 / 5;
      server.expires_at = now + age;
      server.said_stale = server.said_gone = false;
    } else {
      server.error = absl::StrCat("keys of ", server.issuer, ": ",
                                  std::string(keys.status().message()));
    }
    server.fetching = false;
    waiters.swap(server.waiters);
    current = answer(server, now);
  }
  for (KeysDone& done : waiters) done(current);
}

}  // namespace halvoro::mcp
