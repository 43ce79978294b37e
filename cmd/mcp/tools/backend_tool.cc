/*
 * Fills protobuf requests by reflection from a tool's list of field fills, and turns the backend's
 * answers into tool results. The list is tested against the request's descriptor when a tool is
 * built, through checkedCall(), so the functions that run on each call look fields up by name
 * without testing for null. A call first goes through fillRequest(); where a fill is a task
 * reference, withTaskRef() then looks the task up and setTaskRef() writes the full id over the
 * reference before the request is sent. finishCall() ends the call.
 */
#include "cmd/mcp/tools/backend_tool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "cmd/mcp/result/result.h"
#include "cmd/mcp/tools/task_ref.h"
#include "google/protobuf/descriptor.h"

namespace halvoro::mcp {

namespace {
using google::protobuf::FieldDescriptor;

// True when `f` sets a string field (else an int32 one).
bool fillsString(const FieldFill& f) {
  // Tests for the two number kinds, so any other alternative of the variant counts as a string. A
  // new alternative that yields a number must be added here, or fillsProblem() will ask for a
  // string field.
  return !std::holds_alternative<int32_t>(f.value) &&
         !std::holds_alternative<NumberFn>(f.value);
}

const FieldDescriptor* fieldOf(const google::protobuf::Message& req,
                               const FieldFill& f) {
  // Null when the message has no such field. The callers use the result unchecked and rely on
  // fills that passed fillsProblem().
  return req.GetDescriptor()->FindFieldByName(std::string(f.field));
}
}  // namespace

std::string fillsProblem(const google::protobuf::Descriptor& request,
                         const std::vector<FieldFill>& fills) {
  std::set<std::string_view> named;
  for (const FieldFill& f : fills) {
    const std::string name(f.field);
    const FieldDescriptor* field = request.FindFieldByName(name);
    const std::string where =
        "field \"" + name + "\" of " + request.full_name();
    if (field == nullptr) return "no " + where;
    // SetString() and SetInt32() take singular fields; on a repeated one protobuf reflection ends
    // the process.
    if (field->is_repeated()) return where + " is repeated";
    const auto want = fillsString(f) ? FieldDescriptor::CPPTYPE_STRING
                                     : FieldDescriptor::CPPTYPE_INT32;
    // The C++ type is compared, not the declared one: a bytes field passes as a string and an
    // sint32 as an int32, while an enum field is refused for a number.
    if (field->cpp_type() != want) {
      return where + " is not " + (fillsString(f) ? "a string" : "an int32");
    }
    // Tested last, so a second fill of a field that also has the wrong kind is reported for its
    // kind. Without this test the later fill would silently overwrite the earlier one.
    if (!named.insert(f.field).second) return where + " is filled twice";
  }
  return "";
}

void fillRequest(const ToolEnv& env, const Args& args,
                 const std::vector<FieldFill>& fills,
                 google::protobuf::Message* req) {
  const google::protobuf::Reflection* refl = req->GetReflection();
  for (const FieldFill& f : fills) {
    const FieldDescriptor* field = fieldOf(*req, f);
    std::visit(
        [&](auto&& v) {
          using V = std::decay_t<decltype(v)>;
          // Here `v` is the name of an argument, not the text to store. The last branch takes
          // TaskRefArg and stores the reference as typed, say "#12", until setTaskRef() replaces
          // it.
          if constexpr (std::is_same_v<V, std::string_view>) {
            refl->SetString(req, field, args.str(v));
          } else if constexpr (std::is_same_v<V, int32_t>) {
            refl->SetInt32(req, field, v);
          } else if constexpr (std::is_same_v<V, TextFn>) {
            refl->SetString(req, field, v(env, args));
          } else if constexpr (std::is_same_v<V, NumberFn>) {
            refl->SetInt32(req, field, v(args));
          } else {
            refl->SetString(req, field, args.str(v.arg));
          }
        },
        f.value);
  }
}

ToolResult renderJson(const google::protobuf::Message& answer,
                      bool structured) {
  // With data, the JSON is rendered once, plain, and serves as both the data
  // and (escaped as it is written) the text.
  return structured ? jsonResult(answer) : escapedJsonResult(answer);
}

void finishCall(ToolCall* call, const grpc::Status& status,
                const google::protobuf::Message& answer, Render render) {
  call->finish(status.ok() ? render(answer, call->structured())
                           : failedCallResult(status));
}

bool withTaskRef(const ToolEnv& env, const Args& args, const BackendCall& spec,
                 const ToolCallPtr& call,
                 std::function<void(const std::string& id)> send) {
  for (const FieldFill& f : spec.fills) {
    const auto* ref = std::get_if<TaskRefArg>(&f.value);
    if (ref == nullptr) continue;
    // The first task reference is the one looked up, and the return below ends the loop, so `send`
    // is moved from at most once.
    resolveTaskID(*env.settings, env.loop, clientsHere(env.kx),
                  args.str(ref->arg), call,
                  [call, send = std::move(send)](const std::string& id) {
                    // A call cancelled while its task was looked up goes no
                    // further.
                    if (!call->cancelled()) send(id);
                  });
    return true;
  }
  return false;
}

bool hasTaskRef(const BackendCall& spec) {
  return std::any_of(spec.fills.begin(), spec.fills.end(),
                     [](const FieldFill& f) {
                       return std::holds_alternative<TaskRefArg>(f.value);
                     });
}

// Writes the one id into each task reference field, so a spec with two such fields gets the same
// task in both.
void setTaskRef(const BackendCall& spec, const std::string& id,
                google::protobuf::Message* req) {
  for (const FieldFill& f : spec.fills) {
    if (std::holds_alternative<TaskRefArg>(f.value)) {
      req->GetReflection()->SetString(req, fieldOf(*req, f), id);
    }
  }
}

std::shared_ptr<const BackendCall> checkedCall(
    std::string_view tool, const google::protobuf::Descriptor& request,
    std::vector<FieldFill> fills, Render render) {
  const std::string problem = fillsProblem(request, fills);
  if (!problem.empty()) {
    // Copied into a std::string because "%s" needs a terminating zero, which a string_view need
    // not have.
    std::fprintf(stderr, "halvoro-mcp: tool %s: %s\n",
                 std::string(tool).c_str(), problem.c_str());
    // backendTool() gets here before it sets the tool's handler, so a tool with a misfit never
    // becomes callable.
    std::abort();
  }
  return std::make_shared<const BackendCall>(
      BackendCall{.fills = std::move(fills), .render = render});
}

}  // namespace halvoro::mcp
