/*
 * Builds the server's JSON identity once, in the constructor, so that later reads only return
 * finished strings, and fills the tool table.
 */
#include "cmd/mcp/dispatch/server.h"

#include "internal/jsonw/json_writer.h"

namespace halvoro::mcp {

Server::Server(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {
  info_json_ = "{\"name\":";
  jsonw::AppendString(name_, &info_json_);
  info_json_.append(",\"version\":");
  jsonw::AppendString(version_, &info_json_);
  info_json_.push_back('}');
  modern_trail_ =
      ",\"_meta\":{\"io.modelcontextprotocol/serverInfo\":" + info_json_ + "}";
}

void Server::AddTool(ToolDef def, ToolHandler handler) {
  // The name is copied and the input check made first, because def is moved into the table entry
  // below.
  std::string key = def.name;
  InputCheck input(def.params);
  tools_.insert_or_assign(
      std::move(key),
      Tool{std::move(def), std::move(handler), std::move(input)});
}

}  // namespace halvoro::mcp
