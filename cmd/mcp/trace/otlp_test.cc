/*
 * Checks that both OTLP encodings carry the same span data, by building spans with the functions
 * of mcp_spans and reading the encoded bytes back with independent parsers. The protobuf form is
 * walked as unknown fields, by number and without generated message classes; the JSON form goes
 * through nlohmann::json. Both are reduced to maps of attribute text and compared with one set of
 * expected values.
 */
#include "cmd/mcp/trace/otlp.h"

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "cmd/mcp/trace/mcp_spans.h"
#include "google/protobuf/unknown_field_set.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"

namespace halvoro::mcp::trace {
namespace {

using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// The length-delimited fields `number` of `set`, decoded again.
std::deque<UnknownFieldSet> children(const UnknownFieldSet& set, int number) {
  // A deque can grow in place without copying or moving the UnknownFieldSet elements it holds.
  std::deque<UnknownFieldSet> found;
  for (int i = 0; i < set.field_count(); ++i) {
    const UnknownField& f = set.field(i);
    if (f.number() != number || f.type() != UnknownField::TYPE_LENGTH_DELIMITED)
      continue;
    found.emplace_back();
    EXPECT_TRUE(found.back().ParseFromString(f.length_delimited()));
  }
  return found;
}

// Gives the first match as raw bytes. The marker for a missing field shows up in a failed
// comparison and differs from a field that is present but empty.
std::string text(const UnknownFieldSet& set, int number) {
  for (int i = 0; i < set.field_count(); ++i) {
    if (set.field(i).number() == number &&
        set.field(i).type() == UnknownField::TYPE_LENGTH_DELIMITED)
      return set.field(i).length_delimited();
  }
  return "<none>";
}

// Every attribute of a decoded Span as key -> value text (ints in decimal).
std::map<std::string, std::string> attributes(const UnknownFieldSet& span) {
  std::map<std::string, std::string> out;
  for (const UnknownFieldSet& kv : children(span, 9)) {
    const std::deque<UnknownFieldSet> any = children(kv, 2);
    // An AnyValue holds exactly one kind of value, so anything else is reported and skipped, and
    // the remaining attributes are still checked.
    if (any.size() != 1 || any[0].field_count() != 1) {
      ADD_FAILURE() << "bad AnyValue";
      continue;
    }
    const UnknownField& v = any[0].field(0);
    // The wire type alone tells the values apart: a varint becomes decimal text, so port 9443
    // reads "9443"; otherwise the bytes are taken as a string.
    out[text(kv, 1)] = v.type() == UnknownField::TYPE_VARINT
                           ? std::to_string(v.varint())
                           : v.length_delimited();
  }
  return out;
}

// Spans whose texts overflow the record's own buffer, encoded both ways,
// decode to the same names and attributes.
TEST(OtlpTest, LongTextsSurviveBothEncodings) {
  // Every span has to be sampled, as the start functions add no attributes to one that is not
  // recording.
  Tracer tracer(Sampler::kAlwaysOn, 1, nullptr);
  // JSON text with its quotes, 302 characters; the recorded id is expected to have the inner 300.
  const std::string long_id = "\"" + std::string(300, 'i') + "\"";
  const std::string long_version(150, 'v');
  std::unique_ptr<Span> server = StartRequestSpan(
      tracer, {.method = "tools/call", .tool = "task_get", .id = long_id}, {});
  // The empty carrier and facts bring no version, so this long one is added by hand, after the
  // other attributes.
  server->add(Key::kMcpProtocolVersion, long_version);
  std::unique_ptr<Span> backend = StartBackendSpan(
      tracer, server->context(), "TaskService/GetTask", "[::1]:9443");
  backend->add(Key::kRpcGrpcStatusCode, int64_t{14});
  // The spans are copied while still open, because ending them would give them away to the tracer.
  const std::vector<SpanData> spans = {server->data, backend->data};
  const Reporter reporter{.resource = {{"service.name", "svc"}},
                          .scope_name = "s",
                          .scope_version = "1"};

  const std::map<std::string, std::string> want_server = {
      {"mcp.method.name", "tools/call"},
      {"gen_ai.tool.name", "task_get"},
      {"gen_ai.operation.name", "execute_tool"},
      {"jsonrpc.request.id", std::string(300, 'i')},
      {"network.transport", "pipe"},
      {"mcp.protocol.version", long_version},
  };
  const std::map<std::string, std::string> want_backend = {
      {"rpc.system.name", "grpc"},
      {"rpc.method", "halvoro.v1.TaskService/GetTask"},
      {"rpc.system", "grpc"},
      {"rpc.service", "halvoro.v1.TaskService"},
      {"server.address", "::1"},
      {"server.port", "9443"},
      {"rpc.grpc.status_code", "14"},
  };

  UnknownFieldSet request;
  ASSERT_TRUE(request.ParseFromString(EncodeProtobuf(reporter, spans)));
  // Down the nesting by field number: resource_spans (1), scope_spans (2), spans (2). Each size is
  // asserted before the first element is used.
  const auto resource_spans = children(request, 1);
  ASSERT_EQ(resource_spans.size(), 1u);
  const auto scope_spans = children(resource_spans[0], 2);
  ASSERT_EQ(scope_spans.size(), 1u);
  const auto decoded = children(scope_spans[0], 2);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(text(decoded[0], 5), "tools/call task_get");
  EXPECT_EQ(attributes(decoded[0]), want_server);
  EXPECT_EQ(text(decoded[1], 5), "halvoro.v1.TaskService/GetTask");
  EXPECT_EQ(attributes(decoded[1]), want_backend);
  // Field 4 is the parent's span id and field 2 the span's own, both as raw bytes.
  EXPECT_EQ(text(decoded[1], 4), text(decoded[0], 2));  // parent = server

  // Parsing without exceptions turns bad JSON into a discarded value, which the is_object() check
  // catches.
  const nlohmann::json json =
      nlohmann::json::parse(EncodeJson(reporter, spans), nullptr, false);
  ASSERT_TRUE(json.is_object());
  const nlohmann::json& list =
      json["resourceSpans"][0]["scopeSpans"][0]["spans"];
  ASSERT_EQ(list.size(), 2u);
  const std::map<std::string, std::string>* want[] = {&want_server,
                                                      &want_backend};
  for (size_t i = 0; i < 2; ++i) {
    std::map<std::string, std::string> got;
    for (const nlohmann::json& a : list[i]["attributes"]) {
      const nlohmann::json& v = a["value"];
      // OTLP's JSON writes 64-bit integers as strings, so both kinds are read as text and fit the
      // maps used for protobuf.
      got[a["key"]] = v.contains("stringValue")
                          ? v["stringValue"].get<std::string>()
                          : v["intValue"].get<std::string>();
    }
    EXPECT_EQ(got, *want[i]) << i;
  }
  EXPECT_EQ(list[0]["name"], "tools/call task_get");
}

}  // namespace
}  // namespace halvoro::mcp::trace
