#include "cmd/mcp/tools/backend_tool.h"

#include <type_traits>
#include <utility>

#include "cmd/mcp/result.h"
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
          } else {
            if (is_int32) refl->SetInt32(req, field, v(args));
          }
        },
        f.value);
  }
}

ToolResult renderJson(const google::protobuf::Message& answer) {
  return jsonResult(answer);
}

ToolSpec backendTool(ToolDef def, CallFn method, std::vector<FieldFill> fills,
                     Render render) {
  return {.def = std::move(def),
          .fn = [method, call = BackendCall{.fills = std::move(fills),
                                            .render = render}](
                    const ToolEnv& env, const Args& args) {
            return method(env, args, call);
          }};
}

}  // namespace halvoro::mcp
