// Knowledge-base tools: search notes, read one, follow backlinks.

#include "cmd/mcp/tools/backend_tool.h"

namespace halvoro::mcp {
namespace {
using Notes = v1::NotesService::Stub;
// A member pointer used as a template argument: it picks at compile time which stub of KxClients
// the tools below call.
constexpr auto kNotes = &KxClients::notes;

// The limit of 20 is sent with the request but is not among the parameters, so the schema does not
// offer it to the agent.
ToolSpec notesSearchTool() {
  return backendTool<kNotes, &Notes::PrepareAsyncSearchNotes>(
      {.def = {.name = "notes_search",
               .description =
                   "Search the knowledge base by keyword (substring over "
                   "id/title/body/tags)",
               .params = {requiredParam("query", "Search text")},
               .hints = kReadOnlyHints},
       .scopes = {"read", "knowledge"}},
      {fill::str("query"), fill::fixed("limit", 20)});
}

// The name in fill::str() repeats the one in .params; change both together.
ToolSpec notesGetTool() {
  return backendTool<kNotes, &Notes::PrepareAsyncGetNote>(
      {.def = {.name = "notes_get",
               .description =
                   "Get a knowledge-base note by id, with its outlinks",
               .params = {requiredParam("id",
                                        "Note id (filename without .md)")},
               .hints = kReadOnlyHints},
       .scopes = {"read", "knowledge"}},
      {fill::str("id")});
}

// Takes the same id as notes_get but asks for the opposite direction: the notes that point to this
// one, not those it points to.
ToolSpec notesBacklinksTool() {
  return backendTool<kNotes, &Notes::PrepareAsyncBacklinks>(
      {.def = {.name = "notes_backlinks",
               .description =
                   "List notes that link TO a given note (backlink graph)",
               .params = {requiredParam("id", "Note id")},
               .hints = kReadOnlyHints},
       .scopes = {"read", "knowledge"}},
      {fill::str("id")});
}

}  // namespace

std::vector<ToolSpec> knowledgeTools() {
  return {notesSearchTool(), notesGetTool(), notesBacklinksTool()};
}

}  // namespace halvoro::mcp
