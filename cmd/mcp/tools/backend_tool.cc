#include "cmd/mcp/tools/backend_tool.h"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "cmd/mcp/result.h"
#include "cmd/mcp/task_ref.h"
#include "google/protobuf/descriptor.h"

namespace halvoro::mcp {

void fillRequest(const ToolEnv& env, const Args& args,
                 const std::vector<FieldFill>& fills,
                 google::protobuf::Message* req) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* refl = req->GetReflection();
  for (const FieldFill& f : fills) {
    const FieldDescriptor* field =
        req->GetDescriptor()->FindFieldByName(std::string(f.field));
    // The tool tables name only fields of their own requests; the tool tests
    // check every one of them against the records the server receives.
    if (field == nullptr || field->is_repeated()) continue;
    const bool is_string = field->cpp_type() == FieldDescriptor::CPPTYPE_STRING;
    const bool is_int32 = field->cpp_type() == FieldDescriptor::CPPTYPE_INT32;
    std::visit(
        [&](auto&& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string_view>) {
            if (is_string) refl->SetString(req, field, args.str(v));
          } else if constexpr (std::is_same_v<V, int32_t>) {
            if (is_int32) refl->SetInt32(req, field, v);
          } else if constexpr (std::is_same_v<V, TextFn>) {
            if (is_string) refl->SetString(req, field, v(env, args));
          } else if constexpr (std::is_same_v<V, NumberFn>) {
            if (is_int32) refl->SetInt32(req, field, v(args));
          } else {
            if (is_string) refl->SetString(req, field, args.str(v.arg));
          }
        },
        f.value);
  }
}

ToolResult renderJson(const google::protobuf::Message& answer) {
  return escapedJsonResult(answer);
}

void finishCall(ToolCall* call, const grpc::Status& status,
                const google::protobuf::Message& answer, Render render) {
  call->finish(status.ok() ? render(answer) : errorResult(rpcErrorText(status)));
}

bool withTaskRef(const ToolEnv& env, const Args& args, const BackendCall& spec,
                 const ToolCallPtr& call, std::function<void(const std::string& id)> send) {
  for (const FieldFill& f : spec.fills) {
    const auto* ref = std::get_if<TaskRefArg>(&f.value);
    if (ref == nullptr) continue;
    resolveTaskID(*env.settings, env.loop, *env.kx, args.str(ref->arg), call,
                  [call, send = std::move(send)](const std::string& id) {
                    // A call cancelled while its task was looked up goes no further.
                    if (!call->cancelled()) send(id);
                  });
    return true;
  }
  return false;
}

bool hasTaskRef(const BackendCall& spec) {
  return std::any_of(spec.fills.begin(), spec.fills.end(), [](const FieldFill& f) {
    return std::holds_alternative<TaskRefArg>(f.value);
  });
}

void setTaskRef(const BackendCall& spec, const std::string& id,
                google::protobuf::Message* req) {
  for (const FieldFill& f : spec.fills) {
    if (!std::holds_alternative<TaskRefArg>(f.value)) continue;
    const google::protobuf::FieldDescriptor* field =
        req->GetDescriptor()->FindFieldByName(std::string(f.field));
    if (field != nullptr && !field->is_repeated() &&
        field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
      req->GetReflection()->SetString(req, field, id);
    }
  }
}

ToolSpec backendTool(ToolDef def, CallFn method, std::vector<FieldFill> fills,
                     Render render) {
  return {.def = std::move(def),
          .fn = BackendFn([method, spec = BackendCall{.fills = std::move(fills),
                                                      .render = render}](
                              const ToolEnv& env, const Args& args, ToolCallPtr call) {
            method(env, args, spec, std::move(call));
          })};
}

}  // namespace halvoro::mcp
