#ifndef HALVORO_CMD_MCP_TOOLS_BACKEND_TOOL_H_
#define HALVORO_CMD_MCP_TOOLS_BACKEND_TOOL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/mcp/backend.h"
#include "cmd/mcp/tools/tools.h"
#include "google/protobuf/message.h"

namespace halvoro::mcp {

// Every backend tool has one shape: read the arguments into one request
// record, make one call, render the answer. A tool is therefore a definition,
// the method it calls, how each request field is filled, and how its answer
// becomes text.

using TextFn = std::string (*)(const ToolEnv& env, const Args& args);
using NumberFn = int32_t (*)(const Args& args);

// How one request field is filled. Fields that no fill names keep their zero
// value and so stay off the wire.
struct FieldFill {
  std::string_view field = {};
  // The string argument of that name, unchanged; a fixed number; or a value
  // worked out from the arguments.
  std::variant<std::string_view, int32_t, TextFn, NumberFn> value = {};
};

namespace fill {
// field = the string argument of the same name.
inline FieldFill str(std::string_view field) { return {field, field}; }
// field = the string argument `arg`.
inline FieldFill str(std::string_view field, std::string_view arg) {
  return {field, arg};
}
inline FieldFill fixed(std::string_view field, int32_t n) { return {field, n}; }
inline FieldFill text(std::string_view field, TextFn fn) { return {field, fn}; }
inline FieldFill number(std::string_view field, NumberFn fn) {
  return {field, fn};
}
}  // namespace fill

// Sets the fields of `req` as `fills` say.
void fillRequest(const ToolEnv& env, const Args& args,
                 const std::vector<FieldFill>& fills,
                 google::protobuf::Message* req);

// Turns a successful answer into the tool's result.
using Render = ToolResult (*)(const google::protobuf::Message& answer);

ToolResult renderJson(const google::protobuf::Message& answer);

// The request, its call and the rendering of one backend tool.
struct BackendCall {
  std::vector<FieldFill> fills;
  Render render = &renderJson;
};

template <typename Stub, typename Req, typename Resp>
ToolResult callWith(const ToolEnv& env, const Args& args, Stub* stub,
                    grpc::Status (Stub::*method)(grpc::ClientContext*,
                                                 const Req&, Resp*),
                    const BackendCall& call) {
  Req req;
  fillRequest(env, args, call.fills, &req);
  return forward(*env.settings, stub, method, req,
                 [&call](const Resp& resp) { return call.render(resp); });
}

// Calls `kMethod` on the client `kClient` of env.kx.
template <auto kClient, auto kMethod>
ToolResult callMethod(const ToolEnv& env, const Args& args,
                      const BackendCall& call) {
  return callWith(env, args, (env.kx->*kClient).get(), kMethod, call);
}

using CallFn = ToolResult (*)(const ToolEnv& env, const Args& args,
                              const BackendCall& call);

// A backend tool: `def`, calling `method` (a callMethod instance) with the
// request `fills` describes, its answer rendered by `render`.
ToolSpec backendTool(ToolDef def, CallFn method, std::vector<FieldFill> fills,
                     Render render = &renderJson);

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_TOOLS_BACKEND_TOOL_H_
