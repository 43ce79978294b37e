/*
 * Turns an issuer into its signing keys: candidate metadata URLs are tried one after another, the
 * accepted document names a jwks_uri, and the key set read from there is cached per issuer. The
 * steps are chained through Fetcher callbacks, so a caller who needs the result is parked in the
 * server's waiters rather than blocked. mu_ guards what changes in a server, and its fetching flag
 * keeps a second chain from starting for it. Waiters are called only after mu_ is released.
 */
#include "cmd/mcp/auth/keys.h"

#include <utility>

#include "absl/strings/str_cat.h"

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
  // A missing member and one that is not a string both read as empty, so a malformed issuer fails
  // the comparison below instead of throwing.
  auto text = [&](const char* name) {
    auto it = doc->find(name);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : "";
  };
  ServerMetadata metadata{
      .issuer = text("issuer"),
      .jwks_uri = text("jwks_uri"),
      .introspection_endpoint = text("introspection_endpoint"),
      .token_endpoint = text("token_endpoint")};
  // The match is exact, a trailing slash included, although metadataUrls() drops slashes to build
  // the URL. Without it a document served at this place could supply another issuer's keys and
  // endpoints.
  if (metadata.issuer != issuer) {
    return absl::UnavailableError("metadata names another issuer");
  }
  return metadata;
}

// Tries urls[at] and, on failure, calls itself from the callback with at + 1, so requests go out
// one at a time. Each failure is appended to `errors`, and the final status lists them all. The
// callback owns copies of the issuer and URL because the caller's references may be gone by then.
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

KeyCache::KeyCache(Fetcher& fetcher, std::vector<std::string> issuers,
                   Clock clock, Intervals intervals)
    : fetcher_(fetcher), clock_(std::move(clock)), intervals_(intervals) {
  // Each Server sits behind its own pointer, since fetch callbacks hold references to it across
  // threads.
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

void KeyCache::keys(std::string_view issuer, bool refresh, KeysDone done) {
  // Searched without mu_, as neither the vector nor the issuer strings change after construction.
  Server* server = nullptr;
  for (auto& each : servers_) {
    if (each->issuer == issuer) server = each.get();
  }
  if (!server) {
    done(nullptr, "not a configured authorization server");
    return;
  }
  std::shared_ptr<const KeySet> keys;
  std::string error;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const bool want = refresh || !server->keys;
    if (want && !server->fetching) {
      const auto now = clock_.steady();
      // Without a set the wait counts from the last attempt of any kind; with one, only from the
      // last refresh. So the first unknown kid after prefetch() starts a fetch at once, and with
      // refetch at 30 s a refresh at second 100 holds back others until second 130.
      auto& last = server->keys ? server->last_refetch : server->last_start;
      const auto interval =
          server->keys ? intervals_.refetch : intervals_.retry;
      if (!last || now - *last >= interval) {
        if (server->keys) server->last_refetch = now;
        fetch(*server);
      }
    }
    // Too soon to fetch means falling through to answer with what is held, possibly a null set and
    // the last error.
    if (want && server->fetching) {
      server->waiters.push_back(std::move(done));
      return;
    }
    keys = server->keys;
    error = server->error;
  }
  done(std::move(keys), error);
}

// Called with mu_ held.
void KeyCache::fetch(Server& server) {
  // Each path below must end in fetched(), or this flag stays set and the waiters are never
  // answered.
  server.fetching = true;
  server.last_start = clock_.steady();
  // The fetcher calls back on its own thread, never inside get().
  discoverMetadata(
      fetcher_, server.issuer,
      [this, &server](absl::StatusOr<ServerMetadata> metadata) {
        if (!metadata.ok()) return fetched(server, metadata.status());
        if (metadata->jwks_uri.empty()) {
          return fetched(server,
                         absl::UnavailableError("metadata has no jwks_uri"));
        }
        fetcher_.get(metadata->jwks_uri, [this, &server](FetchResult answer) {
          if (!answer.answered()) {
            return fetched(server, absl::UnavailableError(answer.error));
          }
          if (answer.status != 200) {
            return fetched(server,
                           absl::UnavailableError(absl::StrCat(
                               "key set: HTTP status ", answer.status)));
          }
          auto keys = KeySet::FromJwks(answer.body);
          // Treated as a failure so that an empty set does not replace the last good one.
          if (keys.ok() && (*keys)->size() == 0) {
            keys = absl::UnavailableError("key set has no usable key");
          }
          fetched(server, std::move(keys));
        });
      });
}

void KeyCache::fetched(Server& server,
                       absl::StatusOr<std::shared_ptr<const KeySet>> keys) {
  std::vector<KeysDone> waiters;
  std::shared_ptr<const KeySet> current;
  std::string error;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (keys.ok()) {
      server.keys = *std::move(keys);
      server.error.clear();
    } else {
      server.error = absl::StrCat("keys of ", server.issuer, ": ",
                                  std::string(keys.status().message()));
    }
    server.fetching = false;
    waiters.swap(server.waiters);
    current = server.keys;
    error = server.error;
  }
  // Called without the lock because a waiter may call keys() again, which would deadlock on mu_.
  for (KeysDone& done : waiters) done(current, error);
}

}  // namespace halvoro::mcp
