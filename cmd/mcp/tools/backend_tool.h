#ifndef HALVORO_CMD_MCP_TOOLS_BACKEND_TOOL_H_
#define HALVORO_CMD_MCP_TOOLS_BACKEND_TOOL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cmd/mcp/backend/backend.h"
#include "cmd/mcp/result/result.h"
#include "cmd/mcp/tools/tools.h"
#include "google/protobuf/message.h"

namespace halvoro::mcp {

// Every backend tool has one shape: read the arguments into one request
// record, make one call, render the answer. A tool is therefore its facts
// (definition, scopes), the method it calls, how each request field is
// filled, and how its answer becomes text.

using TextFn = std::string (*)(const ToolEnv& env, const Args& args);
using NumberFn = int32_t (*)(const Args& args);

// A field that holds a task reference: the string argument `arg`, which may
// name the task by a #number or an id prefix, resolved before the call.
struct TaskRefArg {
  std::string_view arg;
};

// How one request field is filled. Fields that no fill names keep their zero
// value and so stay off the wire.
struct FieldFill {
  std::string_view field = {};
  // The string argument of that name, unchanged; a fixed number; a value
  // worked out from the arguments; or a task reference.
  std::variant<std::string_view, int32_t, TextFn, NumberFn, TaskRefArg> value =
      {};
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
// field = the full task id that the string argument of the same name names.
inline FieldFill taskRef(std::string_view field) {
  return {field, TaskRefArg{field}};
}
}  // namespace fill

// Why `fills` cannot fill a request of type `request`: the first fill that
// names a field it lacks, a repeated field, a field of another kind than its
// value, or a field already named. Empty when every fill fits.
std::string fillsProblem(const google::protobuf::Descriptor& request,
                         const std::vector<FieldFill>& fills);

// Sets the fields of `req` as `fills` say; a task reference field gets the
// reference as given. `fills` must fit the request (fillsProblem() empty).
void fillRequest(const ToolEnv& env, const Args& args,
                 const std::vector<FieldFill>& fills,
                 google::protobuf::Message* req);

// Turns a successful answer into the tool's result; `structured`: the
// call's answer carries the result's data (ToolCall::structured()).
using Render = ToolResult (*)(const google::protobuf::Message& answer,
                              bool structured);

// jsonResult(), or escapedJsonResult() when the data is not wanted: its
// output schema is recordOutputSchema() of the answer's type.
ToolResult renderJson(const google::protobuf::Message& answer, bool structured);

// The request, its call and the rendering of one backend tool.
struct BackendCall {
  std::vector<FieldFill> fills;
  Render render = &renderJson;
};

// Finishes `call` with render(answer), or with failedCallResult() of the
// failed call.
void finishCall(ToolCall* call, const grpc::Status& status,
                const google::protobuf::Message& answer, Render render);

// Resolves the task reference that `spec` fills from `args`, if any, and
// then calls `send(id)` with the full id (or the reference unchanged): at
// once when no lookup is needed, else when the listing call has ended.
// False when `spec` has no task reference, and `send` is not called.
bool withTaskRef(const ToolEnv& env, const Args& args, const BackendCall& spec,
                 const ToolCallPtr& call,
                 std::function<void(const std::string& id)> send);

// True when a field of `spec` is filled from a task reference.
bool hasTaskRef(const BackendCall& spec);

// Sets the task reference fields of `req` to `id`.
void setTaskRef(const BackendCall& spec, const std::string& id,
                google::protobuf::Message* req);

// Calls `kPrepare` (an asynchronous method such as &Stub::PrepareAsyncGetTask)
// on the client `kClient` of env.kx (clientsHere()), and ends `call` with its
// answer. The work that goes on after a task lookup keeps `spec` alive itself.
template <auto kClient, auto kPrepare>
void callMethod(const ToolEnv& env, const Args& args,
                const std::shared_ptr<const BackendCall>& spec,
                ToolCallPtr call) {
  using Req = typename PrepareTraits<decltype(kPrepare)>::Request;
  using Resp = typename PrepareTraits<decltype(kPrepare)>::Response;
  auto send = [env, render = spec->render, call](const Req& req) {
    startCall<kPrepare>(
        *env.settings, env.loop, (clientsHere(env.kx).*kClient).get(), req,
        call, [call, render](const grpc::Status& status, const Resp& answer) {
          finishCall(call.get(), status, answer, render);
        });
  };
  if (!hasTaskRef(*spec)) {
    Req req;
    fillRequest(env, args, spec->fills, &req);
    send(req);
    return;
  }
  auto req = std::make_shared<Req>();
  fillRequest(env, args, spec->fills, req.get());
  withTaskRef(env, args, *spec, call, [req, send, spec](const std::string& id) {
    setTaskRef(*spec, id, req.get());
    send(*req);
  });
}

// The fills and rendering of the backend tool `tool`, checked against the
// request type `request`. Fills that do not fit it are a fault of the tool
// table: the tool and the problem go to stderr and the process aborts.
std::shared_ptr<const BackendCall> checkedCall(
    std::string_view tool, const google::protobuf::Descriptor& request,
    std::vector<FieldFill> fills, Render render);

// A backend tool: `tool` (its definition and scopes) with a handler that
// calls `kPrepare` on the client `kClient` of env.kx (clientsHere()) (see
// callMethod()), sending the request `fills` describes and rendering the answer
// with `render`. A misfit of the fills aborts (see checkedCall()). A
// definition without an output schema gets renderJson()'s, the schema of
// the answer record; another `render` names its own.
template <auto kClient, auto kPrepare>
ToolSpec backendTool(ToolSpec tool, std::vector<FieldFill> fills,
                     Render render = &renderJson) {
  using Req = typename PrepareTraits<decltype(kPrepare)>::Request;
  using Resp = typename PrepareTraits<decltype(kPrepare)>::Response;
  if (tool.def.output_schema.empty())
    tool.def.output_schema = recordOutputSchema(*Resp::descriptor());
  std::shared_ptr<const BackendCall> spec =
      checkedCall(tool.def.name, *Req::descriptor(), std::move(fills), render);
  tool.fn =
      AsyncFn([spec = std::move(spec)](const ToolEnv& env, const Args& args,
                                       ToolCallPtr call) {
        callMethod<kClient, kPrepare>(env, args, spec, std::move(call));
      });
  return tool;
}

}  // namespace halvoro::mcp

#endif  // HALVORO_CMD_MCP_TOOLS_BACKEND_TOOL_H_
