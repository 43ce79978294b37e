#include "internal/pbjson/schema.h"

#include <map>
#include <vector>

#include "internal/jsonw/json_writer.h"

namespace halvoro::pbjson {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;

// The record type a field holds (a map's value type for a map), or null.
const Descriptor* recordOf(const FieldDescriptor& f) {
  const FieldDescriptor* value =
      f.is_map() ? f.message_type()->map_value() : &f;
  return value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE
             ? value->message_type()
             : nullptr;
}

// Writes the schema of one root record type: which record types go under
// $defs is decided first, by counting where each is met.
class SchemaWriter {
 public:
  SchemaWriter(const Descriptor& root, std::string* out)
      : root_(root), out_(out) {
    std::vector<const Descriptor*> path;
    count(root, &path);
    for (const Descriptor* d : met_) {
      if (uses_[d] > 1 && d != &root_) defs_.push_back(d);
    }
    // Short names, unless two of them would be the same.
    std::map<std::string, int> seen;
    for (const Descriptor* d : defs_) ++seen[d->name()];
    for (const Descriptor* d : defs_)
      names_[d] = seen[d->name()] > 1 ? d->full_name() : d->name();
  }

  void Write() {
    out_->push_back('{');
    writeRecordMembers(root_);
    if (!defs_.empty()) {
      out_->append(",\"$defs\":{");
      for (size_t i = 0; i < defs_.size(); ++i) {
        if (i > 0) out_->push_back(',');
        jsonw::AppendString(names_[defs_[i]], out_);
        out_->append(":{");
        writeRecordMembers(*defs_[i]);
        out_->push_back('}');
      }
      out_->push_back('}');
    }
    out_->push_back('}');
  }

 private:
  // Counts the places where each record type is met, entering each type
  // once; a type met inside itself counts twice, so that it goes under
  // $defs (or, for the root, is referred to as "#").
  void count(const Descriptor& d, std::vector<const Descriptor*>* path) {
    path->push_back(&d);
    for (int i = 0; i < d.field_count(); ++i) {
      const Descriptor* inner = recordOf(*d.field(i));
      if (inner == nullptr) continue;
      const int n = ++uses_[inner];
      if (n == 1) met_.push_back(inner);
      bool inside = false;
      for (const Descriptor* p : *path) inside = inside || p == inner;
      if (inside) {
        uses_[inner] = n + 1;
      } else if (n == 1) {
        count(*inner, path);
      }
    }
    path->pop_back();
  }

  // "type":"object","properties":{...}. Other members are not ruled out: a
  // client may hold the schema of an older build of the record (lists are
  // cached, copies are upgraded one by one), and a field added since must
  // not make its answers invalid.
  void writeRecordMembers(const Descriptor& d) {
    out_->append("\"type\":\"object\",\"properties\":{");
    for (int i = 0; i < d.field_count(); ++i) {
      const FieldDescriptor& f = *d.field(i);
      if (i > 0) out_->push_back(',');
      jsonw::AppendString(f.name(), out_);
      out_->push_back(':');
      writeField(f);
    }
    out_->push_back('}');
  }

  void writeField(const FieldDescriptor& f) {
    if (f.is_map()) {
      out_->append("{\"type\":\"object\",\"additionalProperties\":");
      writeValue(*f.message_type()->map_value());
      out_->push_back('}');
    } else if (f.is_repeated()) {
      out_->append("{\"type\":\"array\",\"items\":");
      writeValue(f);
      out_->push_back('}');
    } else {
      writeValue(f);
    }
  }

  // The schema of one value of `f` (one element, for a repeated field).
  void writeValue(const FieldDescriptor& f) {
    switch (f.cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
      case FieldDescriptor::CPPTYPE_INT64:
        out_->append("{\"type\":\"integer\"}");
        return;
      case FieldDescriptor::CPPTYPE_UINT32:
      case FieldDescriptor::CPPTYPE_UINT64:
        out_->append("{\"type\":\"integer\",\"minimum\":0}");
        return;
      case FieldDescriptor::CPPTYPE_FLOAT:
      case FieldDescriptor::CPPTYPE_DOUBLE:
        out_->append("{\"type\":\"number\"}");
        return;
      case FieldDescriptor::CPPTYPE_BOOL:
        out_->append("{\"type\":\"boolean\"}");
        return;
      case FieldDescriptor::CPPTYPE_ENUM:
        writeEnum(*f.enum_type());
        return;
      case FieldDescriptor::CPPTYPE_STRING:
        out_->append(
            f.type() == FieldDescriptor::TYPE_BYTES
                ? "{\"type\":\"string\",\"contentEncoding\":\"base64\"}"
                : "{\"type\":\"string\"}");
        return;
      case FieldDescriptor::CPPTYPE_MESSAGE:
        writeRecord(*f.message_type());
        return;
    }
  }

  // Enums are written as their numbers; the description tells the names.
  // Proto3 enums are open (a newer server may send a number this schema
  // does not know), so the numbers are not listed as the only ones allowed.
  void writeEnum(const EnumDescriptor& e) {
    std::string names;
    std::string zero;
    for (int i = 0; i < e.value_count(); ++i) {
      const auto& v = *e.value(i);
      if (v.number() == 0) {
        if (zero.empty()) zero = v.name();
        continue;
      }
      if (!names.empty()) names.append(", ");
      names.append(std::to_string(v.number()) + " " + v.name());
    }
    if (!zero.empty()) {
      if (!names.empty()) names.append("; ");
      names.append("absent: " + zero);
    }
    out_->append("{\"type\":\"integer\",\"description\":");
    jsonw::AppendString(names, out_);
    out_->push_back('}');
  }

  void writeRecord(const Descriptor& d) {
    if (&d == &root_) {
      out_->append("{\"$ref\":\"#\"}");
      return;
    }
    auto name = names_.find(&d);
    if (name != names_.end()) {
      out_->append("{\"$ref\":\"#/$defs/");
      out_->append(name->second);  // a record name needs no escape
      out_->append("\"}");
      return;
    }
    out_->push_back('{');
    writeRecordMembers(d);
    out_->push_back('}');
  }

  const Descriptor& root_;
  std::string* out_;
  std::map<const Descriptor*, int> uses_;
  std::vector<const Descriptor*> met_;   // every type met, in that order
  std::vector<const Descriptor*> defs_;  // in the order first met
  std::map<const Descriptor*, std::string> names_;
};

}  // namespace

void AppendSchema(const Descriptor& d, std::string* out) {
  SchemaWriter(d, out).Write();
}

void AppendStringMapSchema(std::span<const std::string_view> keys,
                           std::string* out) {
  out->append("{\"type\":\"object\",\"properties\":{");
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out->push_back(',');
    jsonw::AppendString(keys[i], out);
    out->append(":{\"type\":\"string\"}");
  }
  out->append("},\"required\":[");
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out->push_back(',');
    jsonw::AppendString(keys[i], out);
  }
  out->append("]}");
}

void AppendStringMapListSchema(std::span<const std::string_view> keys,
                               std::string* out) {
  out->append("{\"type\":\"array\",\"items\":");
  AppendStringMapSchema(keys, out);
  out->push_back('}');
}

}  // namespace halvoro::pbjson
