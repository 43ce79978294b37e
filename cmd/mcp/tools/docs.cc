// Documentation pages held by the server.

#include "cmd/mcp/tools/backend_tool.h"

namespace halvoro::mcp {
namespace {
using Admin = v1::AdminService::Stub;
constexpr auto kAdmin = &KxClients::admin;

// The page's text itself, exactly as received.
ToolResult pageContent(const google::protobuf::Message& answer) {
  const auto* doc =
      google::protobuf::DynamicCastToGenerated<v1::DocContent>(&answer);
  // Only a table that pairs this renderer with another answer type gets
  // here: say so rather than answer an empty page.
  if (doc == nullptr) {
    return errorResult("docs_read: unexpected answer type " +
                       answer.GetTypeName());
  }
  return textResult(doc->content());
}

}  // namespace

ToolSpec docsListTool() {
  return backendTool({.name = "docs_list",
                      .description = "List available embedded documentation"},
                     backendMethod<kAdmin, &Admin::PrepareAsyncListDocs>, {});
}

ToolSpec docsReadTool() {
  return backendTool(
      {.name = "docs_read",
       .description = "Read a documentation page (e.g. README, ARCHITECTURE, "
                      "AGENT_PROTOCOL)",
       .params = {requiredParam("name", "Document name")}},
      backendMethod<kAdmin, &Admin::PrepareAsyncGetDoc>, {fill::str("name")},
      &pageContent);
}

}  // namespace halvoro::mcp
