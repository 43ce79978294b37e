/*
 * Pins the exact text that appendToolDefinition() writes, byte for byte, so a changed member order
 * or an added space fails here.
 */
#include "cmd/mcp/dispatch/methods.h"

#include <string>

#include "gtest/gtest.h"

namespace halvoro::mcp {
namespace {

TEST(ToolDefinitionTest, WritesTheListForm) {
  // The parameters are declared out of name order on purpose: priority comes last here but first
  // in the properties, while required keeps project_id before title. Three of them set no type and
  // show the default "string"; open_world is also left at its default.
  const ToolDef def{
      .name = "task_create",
      .description = "Create a new task in a project",
      .params = {{.name = "project_id",
                  .description = "Project ID",
                  .required = true},
                 {.name = "title",
                  .description = "Task title",
                  .required = true},
                 {.name = "type", .description = "Task type"},
                 {.name = "priority", .type = "number", .description = "P"}},
      .hints = {.read_only = false, .destructive = false, .idempotent = false}};
  std::string out;
  appendToolDefinition(def, &out);
  EXPECT_EQ(
      out,
      R"({"annotations":{"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":true},)"
      R"("description":"Create a new task in a project","inputSchema":{"properties":{)"
      R"("priority":{"description":"P","type":"number"},"project_id":{"description":"Project ID","type":"string"},)"
      R"("title":{"description":"Task title","type":"string"},"type":{"description":"Task type","type":"string"}},)"
      R"("required":["project_id","title"],"type":"object"},"name":"task_create"})");

  // The function appends, so the buffer must be emptied first. With no parameters and no hints
  // given, both lists are still written, empty, and destructiveHint comes out true.
  out.clear();
  appendToolDefinition({.name = "status", .description = "S"}, &out);
  EXPECT_EQ(
      out,
      R"({"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true},)"
      R"("description":"S","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"status"})");
}

}  // namespace
}  // namespace halvoro::mcp
