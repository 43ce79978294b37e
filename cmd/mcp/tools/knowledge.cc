// Knowledge-base tools: search notes, read one, follow backlinks.

#include "cmd/mcp/tools/backend_tool.h"

namespace halvoro::mcp {
namespace {
using Notes = v1::NotesService::Stub;
constexpr auto kNotes = &KxClients::notes;
}  // namespace

ToolSpec notesSearchTool() {
  return backendTool(
      {.name = "notes_search",
       .description = "Search the knowledge base by keyword (substring over "
                      "id/title/body/tags)",
       .params = {requiredParam("query", "Search text")}},
      backendMethod<kNotes, &Notes::PrepareAsyncSearchNotes>,
      {fill::str("query"), fill::fixed("limit", 20)});
}

ToolSpec notesGetTool() {
  return backendTool(
      {.name = "notes_get",
       .description = "Get a knowledge-base note by id, with its outlinks",
       .params = {requiredParam("id", "Note id (filename without .md)")}},
      backendMethod<kNotes, &Notes::PrepareAsyncGetNote>, {fill::str("id")});
}

ToolSpec notesBacklinksTool() {
  return backendTool(
      {.name = "notes_backlinks",
       .description = "List notes that link TO a given note (backlink graph)",
       .params = {requiredParam("id", "Note id")}},
      backendMethod<kNotes, &Notes::PrepareAsyncBacklinks>, {fill::str("id")});
}

}  // namespace halvoro::mcp
