/*
 * Decides whether an action on a resource is allowed, denied or left to review, from an ordered
 * list of glob rules. At start-up loadGuardrails() takes the path from the environment,
 * Policy::load() reads that file whole and Policy::parse() builds the rules line by line. The
 * first read error or bad line drops the rules gathered so far and becomes the returned status, so
 * a caller gets a complete policy or none. After that verdict() only reads the rules, trying
 * globMatch() on each in turn.
 */
#include "cmd/mcp/tools/guardrails.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "internal/config/quote.h"

namespace halvoro::mcp::guardrails {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The blank-separated words of one line.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

bool globMatch(std::string_view glob, std::string_view text) {
  // Greedy match that backtracks only to the last "*": linear in practice,
  // never exponential, since a later "*" subsumes every earlier choice.
  size_t g = 0, t = 0;
  size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    // The star is tested before the literal byte, since a "*" in the text would otherwise use up
    // the glob's star as a plain match.
    if (g < glob.size() && glob[g] == '*') {
      star = g++;
      star_text = t;
    } else if (g < glob.size() && glob[g] == text[t]) {
      ++g;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one byte more and retries what follows it. For "*ab" on "aab" the
      // "b" fails at the second "a", so matching resumes with g = 1, t = 1 and succeeds.
      g = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

absl::StatusOr<Policy> Policy::parse(std::string_view text,
                                     std::string_view file) {
  Policy policy;
  int line_no = 0;
  while (!text.empty()) {
    ++line_no;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text =
        nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

    std::vector<std::string_view> words = splitWords(line);
    // splitWords() yields no empty words, so words[0][0] exists once the list is not empty.
    if (words.empty() || words[0][0] == '#') continue;
    auto fail = [&](const std::string& problem) {
      return absl::InvalidArgumentError(
          absl::StrCat(std::string(file), ":", line_no, ": ", problem));
    };
    Rule rule;
    // Keeps the view of the constant, not of the word: the words point into the caller's text,
    // which load() frees on return while the policy lives on.
    for (std::string_view v : {kAllow, kDeny, kReview}) {
      if (words[0] == v) rule.verdict = v;
    }
    if (rule.verdict.empty()) {
      return fail(absl::StrCat("unknown verdict ", config::Quote(words[0]),
                               " (want allow, deny or review)"));
    }
    if (words.size() < 2) return fail("missing action glob");
    if (words.size() > 3) {
      return fail(absl::StrCat("unexpected ", config::Quote(words[3]),
                               " after the resource glob"));
    }
    rule.action = std::string(words[1]);
    // An absent glob needs its own flag, because an empty glob matches only the empty resource.
    rule.any_resource = words.size() == 2;
    if (!rule.any_resource) rule.resource = std::string(words[2]);
    policy.rules_.push_back(std::move(rule));
  }
  return policy;
}

absl::StatusOr<Policy> Policy::load(const std::string& path) {
  auto fail = [&path](int err) {
    return absl::FailedPreconditionError(
        absl::StrCat(path, ": ", std::strerror(err)));
  };
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"),
                                          &std::fclose);
  if (f == nullptr) return fail(errno);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  // fread() returns 0 both at the end of the file and on failure, so only ferror() keeps a
  // half-read file from being parsed as a complete policy.
  if (std::ferror(f.get())) return fail(errno);
  return parse(text, path);
}

std::string_view Policy::verdict(std::string_view action,
                                 std::string_view resource) const {
  for (const Rule& rule : rules_) {
    if (globMatch(rule.action, action) &&
        (rule.any_resource || globMatch(rule.resource, resource))) {
      return rule.verdict;
    }
  }
  return kReview;
}

absl::StatusOr<Policy> loadGuardrails() {
  const char* path = std::getenv(kPolicyEnv);
  if (path == nullptr || *path == '\0') return Policy();
  return Policy::load(path);
}

}  // namespace halvoro::mcp::guardrails
