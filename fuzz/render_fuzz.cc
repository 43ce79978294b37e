// Result text of backend answers: any record type of the schema decoded
// from random bytes, then written as UFN (tasks, task lists) and as exact
// JSON, which must always be one valid JSON value. Input: one byte that
// picks the record type, then the record's wire bytes.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/mcp/result/result.h"
#include "fuzz/fuzz_target.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "internal/pbjson/pbjson.h"
#include "internal/ufnpb/ufnpb.h"
#include "nlohmann/json.hpp"
#include "proto/schema.h"

namespace {

using google::protobuf::Descriptor;

// Every record type of the schema, nested ones included, by full name.
const std::vector<const Descriptor*>& recordTypes() {
  static const std::vector<const Descriptor*> types = [] {
    std::vector<const Descriptor*> all;
    for (const google::protobuf::FileDescriptor* file :
         halvoro::schema::Files()) {
      for (int i = 0; i < file->message_type_count(); ++i)
        all.push_back(file->message_type(i));
    }
    for (size_t i = 0; i < all.size();
         ++i) {  // appends the nested types as it goes
      for (int j = 0; j < all[i]->nested_type_count(); ++j)
        all.push_back(all[i]->nested_type(j));
    }
    std::sort(all.begin(), all.end(),
              [](const Descriptor* a, const Descriptor* b) {
                return a->full_name() < b->full_name();
              });
    return all;
  }();
  return types;
}

}  // namespace

HALVORO_FUZZ_TARGET(render) {
  if (data.empty()) return;
  const std::vector<const Descriptor*>& types = recordTypes();
  const Descriptor* type =
      types[static_cast<unsigned char>(data[0]) % types.size()];
  std::unique_ptr<google::protobuf::Message> record(
      google::protobuf::MessageFactory::generated_factory()
          ->GetPrototype(type)
          ->New());
  if (!record->ParseFromArray(data.data() + 1,
                              static_cast<int>(data.size() - 1)))
    return;

  std::optional<std::string> ufn = halvoro::ufnpb::Encode(*record);
  std::string json;
  const absl::Status s = halvoro::pbjson::AppendJson(*record, &json);
  if (s.ok()) {
    FUZZ_CHECK(nlohmann::json::accept(json));
  } else {
    FUZZ_CHECK(json.empty());
    FUZZ_CHECK(
        std::string(s.message()).starts_with("json: unsupported value: "));
  }
  const halvoro::mcp::ToolResult result = halvoro::mcp::jsonResult(*record);
  if (ufn.has_value()) {
    FUZZ_CHECK(!result.is_error && result.text == *ufn);
  } else {
    FUZZ_CHECK(result.is_error == !s.ok());
    if (s.ok()) FUZZ_CHECK(result.text == json);
  }
}
