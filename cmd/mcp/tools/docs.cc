// Documentation pages held by the server.

#include "cmd/mcp/tools/backend_tool.h"

namespace halvoro::mcp {
namespace {
using Admin = v1::AdminService::Stub;
constexpr auto kAdmin = &KxClients::admin;

// The page's text itself, exactly as received.
ToolResult pageContent(const google::protobuf::Message& answer, bool) {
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

ToolSpec docsListTool() {
  return backendTool<kAdmin, &Admin::PrepareAsyncListDocs>(
      {.def = {.name = "docs_list",
               .description = "List available embedded documentation",
               .hints = kReadOnlyHints},
       .scopes = {"read", "docs"}},
      {});
}

ToolSpec docsReadTool() {
  return backendTool<kAdmin, &Admin::PrepareAsyncGetDoc>(
      {.def = {.name = "docs_read",
               .description =
                   "Read a documentation page (e.g. README, ARCHITECTURE, "
                   "AGENT_PROTOCOL)",
               .params = {requiredParam("name", "Document name")},
               .hints = kReadOnlyHints,
               .output_schema = textOutputSchema()},
       .scopes = {"read", "docs"}},
      {fill::str("name")}, &pageContent);
}

}  // namespace

std::vector<ToolSpec> docsTools() { return {docsListTool(), docsReadTool()}; }

}  // namespace halvoro::mcp
