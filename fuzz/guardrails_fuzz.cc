// The guardrail policy: the parser on any text, the verdict on any action
// and resource, and the glob matcher against a plain reference matcher.
// Input: policy text, NUL, action, NUL, resource.
#include <string>
#include <vector>

#include "cmd/mcp/tools/guardrails.h"
#include "fuzz/fuzz_target.h"

namespace {

// Whether `glob` matches all of `text`, by dynamic programming over every
// pair of positions: slow, obviously right.
bool referenceMatch(std::string_view glob, std::string_view text) {
  // row[t]: glob[0, g) matches text[0, t).
  std::vector<char> row(text.size() + 1, 0);
  row[0] = 1;
  for (char gc : glob) {
    std::vector<char> next(text.size() + 1, 0);
    if (gc == '*') {
      char any = 0;
      for (size_t t = 0; t <= text.size(); ++t) {
        any = static_cast<char>(any || row[t]);
        next[t] = any;
      }
    } else {
      for (size_t t = 1; t <= text.size(); ++t)
        next[t] = static_cast<char>(row[t - 1] && text[t - 1] == gc);
    }
    row.swap(next);
  }
  return row[text.size()] != 0;
}

}  // namespace

HALVORO_FUZZ_TARGET(guardrails) {
  namespace g = halvoro::mcp::guardrails;
  std::string_view rest = data;
  auto next = [&rest] {
    const size_t nul = rest.find('\0');
    std::string_view part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view()
                                         : rest.substr(nul + 1);
    return part;
  };
  const std::string_view text = next();
  const std::string_view action = next();
  const std::string_view resource = next();

  absl::StatusOr<g::Policy> policy = g::Policy::parse(text, "policy");
  if (policy.ok()) {
    const std::string_view v = policy->verdict(action, resource);
    FUZZ_CHECK(v == g::kAllow || v == g::kDeny || v == g::kReview);
  } else {
    FUZZ_CHECK(absl::IsInvalidArgument(policy.status()));
    FUZZ_CHECK(std::string(policy.status().message()).starts_with("policy:"));
  }

  // The reference is quadratic: keep it to inputs it finishes quickly.
  if (text.size() <= 512 && action.size() <= 512) {
    FUZZ_CHECK(g::globMatch(text, action) == referenceMatch(text, action));
  }
}
