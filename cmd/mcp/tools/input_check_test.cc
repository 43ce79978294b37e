// The input check over the real catalogue: every tool's schema, its
// required parameters and their types, and the one text format of a fault.
#include "cmd/mcp/dispatch/input_check.h"

#include <string>
#include <vector>

#include "cmd/mcp/tools/registry.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace halvoro::mcp {
namespace {

using nlohmann::json;

const ToolDef& toolDef(std::string_view name) {
  static const std::vector<ToolSpec> kTools = allTools();
  for (const ToolSpec& spec : kTools) {
    if (spec.def.name == name) return spec.def;
  }
  ADD_FAILURE() << "no tool " << name;
  static const ToolDef kNone;
  return kNone;
}

// A value of the parameter's type, and one of the other type.
json goodValue(const ParamDef& p) {
  return p.type == "number" ? json(3) : json("x");
}
json badValue(const ParamDef& p) {
  return p.type == "number" ? json("3") : json(7);
}
std::string typeFault(const ParamDef& p) {
  return p.name +
         (p.type == "number" ? " must be a number" : " must be a string");
}

// Arguments that give every parameter a good value.
json fullArguments(const ToolDef& def) {
  json args = json::object();
  for (const ParamDef& p : def.params) args[p.name] = goodValue(p);
  return args;
}

TEST(InputCheckTest, EveryToolsSchema) {
  for (const ToolSpec& spec : allTools()) {
    const ToolDef& def = spec.def;
    SCOPED_TRACE(def.name);
    const InputCheck check(def.params);

    // Given whole, or with unknown members besides, the arguments pass.
    json full = fullArguments(def);
    EXPECT_EQ(check.check(full), std::nullopt);
    full["not_in_the_schema"] = json::array({1, {{"a", nullptr}}});
    EXPECT_EQ(check.check(full), std::nullopt);

    // Nothing given: each required parameter is named, in declaration order;
    // absent and null arguments read as the empty object.
    std::string missing;
    for (const ParamDef& p : def.params) {
      if (!p.required) continue;
      missing += (missing.empty() ? "" : "; ") + p.name + " is required";
    }
    const std::optional<std::string> want_missing =
        missing.empty() ? std::nullopt
                        : std::optional("invalid arguments: " + missing);
    EXPECT_EQ(check.check(json::object()), want_missing);
    EXPECT_EQ(check.check(json()), want_missing);

    // One parameter at a time: mistyped, or null (absent).
    for (const ParamDef& p : def.params) {
      SCOPED_TRACE(p.name);
      json args = fullArguments(def);
      args[p.name] = badValue(p);
      EXPECT_EQ(check.check(args), "invalid arguments: " + typeFault(p));
      args[p.name] = nullptr;
      EXPECT_EQ(check.check(args),
                p.required ? std::optional("invalid arguments: " + p.name +
                                           " is required")
                           : std::nullopt);
    }

    // Arguments that are no object at all.
    for (const json& args : {json::array(), json("x"), json(1), json(true)}) {
      EXPECT_EQ(check.check(args),
                "invalid arguments: arguments must be an object");
    }
  }
}

// The faults a host would see, as texts, including what JSON types count.
TEST(InputCheckTest, FaultTexts) {
  const struct {
    std::string_view tool;
    std::string_view arguments;
    std::optional<std::string> want;
  } kCases[] = {
      {"task_get", "{}", "invalid arguments: task_id is required"},
      {"task_get", R"({"task_id":7})",
       "invalid arguments: task_id must be a string"},
      {"task_get", R"({"task_id":""})", std::nullopt},  // present, if empty
      {"board", R"({"project_id":42})",
       "invalid arguments: project_id must be a string"},
      {"task_create", R"({"type":false})",
       "invalid arguments: project_id is required; title is required; type "
       "must be a string"},
      {"message_history", R"({"channel":"c","limit":2.5})", std::nullopt},
      {"message_history", R"({"channel":"c","limit":-1})", std::nullopt},
      {"message_history", R"({"channel":"c","limit":true})",
       "invalid arguments: limit must be a number"},
      {"message_history", R"({"channel":{"id":"c"},"limit":[50]})",
       "invalid arguments: channel must be a string; limit must be a number"},
      {"checkpoint_save", R"({"task_id":"#1","step":null,"state":null})",
       std::nullopt},
      {"status", R"({"anything":1})", std::nullopt},
      {"status", "[]", "invalid arguments: arguments must be an object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.arguments));
    const InputCheck check(toolDef(c.tool).params);
    EXPECT_EQ(check.check(json::parse(c.arguments)), c.want);
  }
}

}  // namespace
}  // namespace halvoro::mcp
