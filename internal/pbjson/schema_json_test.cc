// Renders every record of the backend schema with every field set and checks
// the JSON against the schema itself (and, for a few records, by hand), so a
// field kind or record the writer mishandles cannot hide.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "google/protobuf/descriptor.pb.h"
#include "google/protobuf/message.h"
#include "gtest/gtest.h"
#include "internal/pbjson/pbjson.h"
#include "nlohmann/json.hpp"
#include "proto/schema.h"

namespace halvoro::pbjson {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using Json = nlohmann::ordered_json;

// Deepest level that fill() enters, counting the record itself as 0. A message type that contains
// itself would otherwise recurse without end. Messages below this level are present but empty, so
// they still render as {}.
constexpr int kMaxDepth = 5;

// A non-zero value derived from the field: strings carry the field's name,
// numbers its number (64-bit ones scaled past 32 bits, floats plus a half),
// enums their last value.
void setValue(Message* m, const FieldDescriptor& f, int depth);

// Sets the fields through reflection, so a field added to the schema is covered without a change
// here. Map fields must be tested first because is_repeated() is true for them too. The function
// returns void since ASSERT_EQ needs that; a failed assertion ends only this call.
void fill(Message* m, int depth) {
  const Descriptor& d = *m->GetDescriptor();
  const Reflection& r = *m->GetReflection();
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor& f = *d.field(i);
    if (f.is_map()) {
      // Two entries, out of key order; one value is empty and must stay.
      for (const auto& [key, value] :
           {std::pair{"zeta", ""}, std::pair{"alpha", "v"}}) {
        // Reflection treats a map as a list of entry messages. Both key and value are set as
        // strings, so a map of another type needs its own handling here.
        Message* entry = r.AddMessage(m, &f);
        const Reflection& er = *entry->GetReflection();
        er.SetString(entry, f.message_type()->map_key(), key);
        er.SetString(entry, f.message_type()->map_value(), value);
      }
    } else if (f.is_repeated()) {
      // A zero element first: elements are never left out.
      if (f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        // One empty message, then one filled message as long as the depth limit allows it. The
        // empty one must come out as {}.
        r.AddMessage(m, &f);
        if (depth < kMaxDepth) fill(r.AddMessage(m, &f), depth + 1);
      } else {
        // Lists of strings and of bytes share this C++ type. A list of numbers, bools or enums
        // stops here, so that it cannot pass without being filled.
        ASSERT_EQ(f.cpp_type(), FieldDescriptor::CPPTYPE_STRING)
            << f.full_name();
        r.AddString(m, &f, "");
        r.AddString(m, &f, f.name());
      }
    } else {
      setValue(m, f, depth);
    }
  }
}

void setValue(Message* m, const FieldDescriptor& f, int depth) {
  const Reflection& r = *m->GetReflection();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      r.SetInt32(m, &f, f.number());
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      // Field 1 gets 10000000000, which is above 2^32, so a writer that cut the value to 32 bits
      // would be noticed.
      r.SetInt64(m, &f, f.number() * 10000000000LL);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r.SetUInt32(m, &f, f.number());
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r.SetUInt64(m, &f, f.number());
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      // The half forces a fraction into the output: field 4 gets 4.5. It is exact in binary, so
      // reading it back can be compared with plain equality.
      r.SetFloat(m, &f, static_cast<float>(f.number()) + 0.5f);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      r.SetDouble(m, &f, f.number() + 0.5);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r.SetBool(m, &f, true);
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const auto* e = f.enum_type();
      // Uses the last declared value, as the first one is the zero value in proto3 and would be
      // left out of the JSON.
      r.SetEnumValue(m, &f, e->value(e->value_count() - 1)->number());
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING:
      // The explicit length 2 keeps the leading NUL byte, which a plain C string would end at. For
      // a field named content the nine bytes 00 FF "content" encode to "AP9jb250ZW50".
      r.SetString(m, &f,
                  f.type() == FieldDescriptor::TYPE_BYTES
                      ? std::string("\x00\xff", 2) + f.name()
                      : f.name());
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // Taking the mutable pointer already marks the field as present, so it shows up as {} even
      // when the depth limit leaves it unfilled.
      Message* sub = r.MutableMessage(m, &f);
      if (depth < kMaxDepth) fill(sub, depth + 1);
      break;
    }
  }
}

// Checks one value against the message it came from: every field that is
// not at its zero value appears, in declaration order, with its value.
void check(const Message& m, const Json& j);

// Compares one JSON value with a field, or with one element of a list. A negative index means a
// singular field, which needs the other family of reflection getters. Only string and message
// elements are read by index, matching the list types that fill() produces.
void checkValue(const Message& m, const FieldDescriptor& f, int index,
                const Json& j) {
  const Reflection& r = *m.GetReflection();
  const bool one = index < 0;
  SCOPED_TRACE(f.full_name());
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      EXPECT_EQ(j, r.GetInt32(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      // Tests the JSON type before reading it, so a quoted number fails here with a clear message
      // instead of throwing from get().
      ASSERT_TRUE(j.is_number_integer());
      EXPECT_EQ(j.get<int64_t>(), r.GetInt64(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      EXPECT_EQ(j, r.GetUInt32(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      EXPECT_EQ(j, r.GetUInt64(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      // The parser holds the number as a double; narrowing it to float before the comparison
      // checks that the digits read back as the same value at the field's own width.
      EXPECT_EQ(j.get<float>(), r.GetFloat(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      EXPECT_EQ(j.get<double>(), r.GetDouble(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      // A singular bool that is false has no key, so a value that gets this far can only be true.
      EXPECT_EQ(j, true);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      EXPECT_EQ(j, r.GetEnumValue(m, &f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string s =
          one ? r.GetString(m, &f) : r.GetRepeatedString(m, &f, index);
      ASSERT_TRUE(j.is_string());
      if (f.type() == FieldDescriptor::TYPE_BYTES) {
        // Checks just the padded length: nine bytes give (9 + 2) / 3 * 4 = 12 characters. The
        // exact text is compared in SomeRecordsByHand.
        EXPECT_EQ(j.get<std::string>().size(), (s.size() + 2) / 3 * 4);
      } else {
        EXPECT_EQ(j, s);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // Goes back into check(), so nested records get the same tests of key order and values at
      // every depth.
      check(one ? r.GetMessage(m, &f) : r.GetRepeatedMessage(m, &f, index), j);
      break;
  }
}

// Says whether the writer should emit the field, which decides the keys check() expects. It asks
// the message rather than assuming that fill() set everything: in a oneof, for example, setting
// one member clears the one set before.
bool isSet(const Message& m, const FieldDescriptor& f) {
  const Reflection& r = *m.GetReflection();
  if (f.is_repeated()) return r.FieldSize(m, &f) > 0;
  // A message counts as set by its presence alone, so an empty one must still appear.
  if (f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
    return r.HasField(m, &f);
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_FLOAT:
      // Compares the value instead of asking for presence, so that -0 counts as zero, the same
      // rule the writer follows.
      return r.GetFloat(m, &f) != 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return r.GetDouble(m, &f) != 0;
    default:
      return r.HasField(m, &f);  // proto3 presence: not the zero value
  }
}

// Relies on Json being ordered_json, which keeps keys in the order of the text; a plain
// nlohmann::json would sort them and hide a wrong order. Calls itself through checkValue() for
// nested messages.
void check(const Message& m, const Json& j) {
  const Descriptor& d = *m.GetDescriptor();
  SCOPED_TRACE(d.full_name());
  ASSERT_TRUE(j.is_object()) << j.dump();
  std::vector<std::string> want_keys, got_keys;
  for (int i = 0; i < d.field_count(); ++i) {
    if (isSet(m, *d.field(i))) want_keys.push_back(d.field(i)->name());
  }
  for (const auto& item : j.items()) got_keys.push_back(item.key());
  // Compares names and order in one step. As it ends the function on a mismatch, each key below is
  // known to be a field of this record, and the lookup by name cannot return null.
  ASSERT_EQ(got_keys, want_keys);
  for (const std::string& key : got_keys) {
    const FieldDescriptor& f = *d.FindFieldByName(key);
    const Json& v = j.at(key);
    // Has to come before the list branch, since a map field is also a repeated one. Only the
    // number of entries and the order of keys are checked here; the value texts are covered by the
    // metadata field in SomeRecordsByHand.
    if (f.is_map()) {
      ASSERT_TRUE(v.is_object());
      EXPECT_EQ(static_cast<int>(v.size()),
                m.GetReflection()->FieldSize(m, &f));
      std::vector<std::string> keys;
      for (const auto& item : v.items()) keys.push_back(item.key());
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << v.dump();
    } else if (f.is_repeated()) {
      ASSERT_TRUE(v.is_array());
      // Equal sizes are required before the loop, because each JSON index is used to read the same
      // element from the message.
      ASSERT_EQ(static_cast<int>(v.size()),
                m.GetReflection()->FieldSize(m, &f));
      for (size_t k = 0; k < v.size(); ++k)
        checkValue(m, f, static_cast<int>(k), v[k]);
    } else {
      checkValue(m, f, -1, v);
    }
  }
}

// Adds a message type, then the types nested in it, parents first. Map entry types are skipped:
// protobuf generates them for map fields, and they are not records of their own.
void collect(const Descriptor& d, std::vector<const Descriptor*>* out) {
  if (d.options().map_entry()) return;
  out->push_back(&d);
  for (int i = 0; i < d.nested_type_count(); ++i)
    collect(*d.nested_type(i), out);
}

std::vector<const Descriptor*> allRecords() {
  std::vector<const Descriptor*> records;
  for (const auto* file : schema::Files()) {
    for (int i = 0; i < file->message_type_count(); ++i)
      collect(*file->message_type(i), &records);
  }
  return records;
}

// The generated factory returns null for a descriptor outside the generated pool, so only types
// compiled into the program may be passed.
const Message& prototypeOf(const Descriptor& d) {
  return *google::protobuf::MessageFactory::generated_factory()->GetPrototype(
      &d);
}

// New() hands over a heap object that the caller must delete, hence the unique_ptr. Filling starts
// at depth 0, the level kMaxDepth is counted from.
std::unique_ptr<Message> filled(const Descriptor& d) {
  std::unique_ptr<Message> m(prototypeOf(d).New());
  fill(m.get(), 0);
  return m;
}

std::string renderFilled(const Descriptor& d) {
  std::string out;
  EXPECT_TRUE(AppendJson(*filled(d), &out).ok());
  return out;
}

// Renders each record twice, once filled and once as its default instance. The JSON is parsed back
// and compared with the message, so new records need no expected text.
TEST(SchemaJsonTest, EveryRecordWithEveryFieldSet) {
  const std::vector<const Descriptor*> records = allRecords();
  ASSERT_FALSE(records.empty());
  for (const Descriptor* d : records) {
    const std::unique_ptr<Message> m = filled(*d);
    std::string out;
    ASSERT_TRUE(AppendJson(*m, &out).ok()) << d->full_name();
    // With exceptions switched off, bad JSON gives a discarded value, and the assertion can then
    // print the text that failed to parse.
    const Json j = Json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;
    check(*m, j);

    // With nothing set, every record is the empty object.
    std::string empty;
    ASSERT_TRUE(AppendJson(prototypeOf(*d), &empty).ok());
    EXPECT_EQ(empty, "{}") << d->full_name();
  }
}

// Literal texts guard against a mistake shared by the writer and check(). The numbers follow from
// setValue(): wip_limit is field 4 and gets 4, while a timestamp's seconds, field 1 with 64 bits,
// becomes 10000000000 and its nanos, field 2, becomes 2.
TEST(SchemaJsonTest, SomeRecordsByHand) {
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"halvoro.v1.Column",
       R"({"id":"id","name":"name","status":"status","wip_limit":4,"order":5,"color":"color"})"},
      {"halvoro.v1.TaskCommitRef",
       R"({"sha":"sha","message":"message","author":"author",)"
       R"("pushed_at":{"seconds":10000000000,"nanos":2}})"},
      {"halvoro.v1.FileResponse",
       R"({"path":"path","content":"AP9jb250ZW50","size":30000000000,"binary":true})"},
      {"halvoro.v1.Message",
       R"({"id":"id","channel":"channel","sender_id":"sender_id","sender_name":"sender_name",)"
       R"("sender_type":"sender_type","content":"content","content_type":"content_type",)"
       R"("reply_to":"reply_to","metadata":{"alpha":"v","zeta":""},)"
       R"("created_at":{"seconds":10000000000,"nanos":2}})"},
  };
  for (const auto& [name, want] : kCases) {
    const Descriptor* d = google::protobuf::DescriptorPool::generated_pool()
                              ->FindMessageTypeByName(std::string(name));
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(renderFilled(*d), want);
  }
}

// The declaration order of Task, which is also its key order, differs from
// the number order at linked_commits.
TEST(SchemaJsonTest, TaskKeysInDeclarationOrder) {
  const Descriptor* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
          "halvoro.v1.Task");
  ASSERT_NE(d, nullptr);
  const Json j = Json::parse(renderFilled(*d));
  // Since every field is filled, a field added to Task also needs its name in the list below, at
  // the place where it is declared.
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  const std::vector<std::string> want = {"id",
                                         "project_id",
                                         "number",
                                         "type",
                                         "status",
                                         "title",
                                         "description",
                                         "ai_prompt",
                                         "acceptance_criteria",
                                         "repos",
                                         "files",
                                         "branch",
                                         "base_branch",
                                         "pr_number",
                                         "linked_commits",
                                         "assignee_id",
                                         "assigned_at",
                                         "sprint_id",
                                         "priority",
                                         "story_points",
                                         "labels",
                                         "parent_id",
                                         "blocked_by",
                                         "created_by",
                                         "created_at",
                                         "updated_at",
                                         "due_date",
                                         "closed_at",
                                         "qa_script_path",
                                         "qa_type",
                                         "docs_path",
                                         "required_capabilities",
                                         "assignee_type"};
  EXPECT_EQ(keys, want);
}

}  // namespace
}  // namespace halvoro::pbjson
