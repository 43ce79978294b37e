/*
 * Turns the tool settings (scopes, named tools, exclusions, read-only) into one filter and checks
 * and reports on them. checkToolNames() rejects a list with an unknown name and uses
 * nearestToolName() to suggest a likely one. selectTools() does not check names itself, so a
 * caller that wants typing errors reported has to call checkToolNames() first. The known names
 * come from the registry's catalogue, and so does the order in which tools are visited.
 */
#include "cmd/mcp/tools/selection.h"

#include <algorithm>
#include <numeric>

#include "cmd/mcp/tools/trim.h"
#include "internal/config/quote.h"

namespace halvoro::mcp {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Edits (insert, delete, replace) that turn `a` into `b`, ignoring case.
size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the edit table is enough: after round i, row[j] is the distance from the first i
  // characters of `a` to the first j of `b`. The first row counts insertions alone.
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the value up and to the left, which the row overwrites as it advances.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const size_t replace =
          diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, replace});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::vector<std::string> splitToolNames(std::string_view list) {
  std::vector<std::string> names;
  while (true) {
    const size_t comma = list.find(',');
    // Without a comma, substr takes the whole rest. Empty pieces are dropped, so " board,,status "
    // gives two names and "," gives none.
    std::string name = trimSpace(list.substr(0, comma));
    if (!name.empty()) names.push_back(std::move(name));
    if (comma == std::string_view::npos) return names;
    list.remove_prefix(comma + 1);
  }
}

std::string nearestToolName(std::string_view name) {
  std::vector<std::string> sorted = toolNames();
  std::sort(sorted.begin(), sorted.end());
  // A name cut short: the only tool it begins, when it is at least half of
  // that name ("memory_del", though memory_get is fewer edits away).
  std::string completion;
  int beginnings = 0;
  for (const std::string& candidate : sorted) {
    // Distance zero between pieces of equal length means the same letters apart from case, so this
    // tests for a beginning while ignoring case.
    if (candidate.size() >= name.size() &&
        editDistance(name,
                     std::string_view(candidate).substr(0, name.size())) == 0) {
      completion = candidate;
      ++beginnings;
    }
  }
  // "memory_del" begins memory_delete alone, and 2 * 10 >= 13, so it is completed. "repo" begins
  // several names and falls through to the distance search.
  if (beginnings == 1 && 2 * name.size() >= completion.size())
    return completion;
  // Otherwise a slip of up to three edits, and no more edits than half of
  // what was typed: "stat" may be "status", "ab" is no slip for "board".
  size_t best_distance = 4;
  std::string best;
  for (const std::string& candidate : sorted) {
    const size_t d = editDistance(name, candidate);
    // Strictly less, so of equally near names the first in alphabetical order wins. "bord" is one
    // edit from "board" and 2 * 1 <= 4, so it is accepted. An empty result means no suggestion.
    if (d < best_distance && 2 * d <= name.size()) {
      best_distance = d;
      best = candidate;
    }
  }
  return best;
}

absl::Status checkToolNames(std::string_view list, std::string_view where) {
  const std::vector<std::string>& known = toolNames();
  for (const std::string& name : splitToolNames(list)) {
    // The match is exact, case included: "Board" is refused, with "board" as the suggestion. The
    // first unknown name ends the check.
    if (std::find(known.begin(), known.end(), name) != known.end()) continue;
    std::string line =
        "unknown tool " + config::Quote(name) + " in " + std::string(where);
    if (std::string near = nearestToolName(name); !near.empty()) {
      line += " (did you mean " + near + "?)";
    }
    return absl::InvalidArgumentError(line);
  }
  return absl::OkStatus();
}

ToolFilter selectTools(const ToolChoice& choice) {
  const std::vector<std::string> named = splitToolNames(choice.tools);
  // Tools named without an explicit scopes setting start from an empty set, so they are the whole
  // selection; with scopes set they are added to it.
  ToolFilter selected = named.empty() || choice.scopes_set
                            ? allowedTools(choice.scopes)
                            : ToolFilter(std::in_place);
  // No filter already admits everything, so there is nothing to add.
  if (selected.has_value()) selected->insert(named.begin(), named.end());
  const std::vector<std::string> excluded = splitToolNames(choice.exclude);
  if (excluded.empty() && !choice.read_only) return selected;

  std::set<std::string, std::less<>> kept;
  // Walking the known names turns "no filter" into an explicit set. Exclusion and read-only come
  // last, so they also remove tools that were named directly.
  for (const std::string& name : toolNames()) {
    if (selected.has_value() && !selected->contains(name)) continue;
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end())
      continue;
    if (choice.read_only && !isReadOnlyTool(name)) continue;
    kept.insert(name);
  }
  return kept;
}

bool choosesBeyondScopes(const ToolChoice& choice) {
  return choice.read_only || !splitToolNames(choice.tools).empty() ||
         !splitToolNames(choice.exclude).empty();
}

// Counts known tools and not entries of the filter, which may still hold an unknown name.
size_t countSelected(const ToolFilter& filter) {
  const std::vector<std::string>& names = toolNames();
  if (!filter.has_value()) return names.size();
  return std::count_if(names.begin(), names.end(), [&](const std::string& n) {
    return filter->contains(n);
  });
}

// Three tools of forty, picked by name and read-only, give "MCP tools: 3 of 40 (tools,
// read-only)". With scopes alone the parentheses are empty; choosesBeyondScopes() tells that case
// apart.
std::string toolsLine(const ToolChoice& choice, const ToolFilter& filter) {
  std::vector<std::string_view> in_effect;
  if (!splitToolNames(choice.tools).empty()) in_effect.push_back("tools");
  if (!splitToolNames(choice.exclude).empty())
    in_effect.push_back("exclude-tools");
  if (choice.read_only) in_effect.push_back("read-only");
  std::string line = "MCP tools: " + std::to_string(countSelected(filter)) +
                     " of " + std::to_string(toolNames().size()) + " (";
  for (size_t i = 0; i < in_effect.size(); ++i) {
    if (i > 0) line += ", ";
    line += in_effect[i];
  }
  return line + ")";
}

}  // namespace halvoro::mcp
