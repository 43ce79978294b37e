// A backend whose every method answers one record of edge values, for the
// typed-results test: every field set to the largest (max) or smallest (min)
// value of its kind, or every field at its zero value (zero: the empty
// record).
//   edge_backend zero|max|min
// Serves plaintext gRPC on a free port of 127.0.0.1, writes its address as
// its first line on standard output (as halvoro-devbackend does), and runs
// until a signal ends it or its parent dies.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "absl/synchronization/mutex.h"
#include "devbackend/devbackend.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/message.h"
#include "proto/schema.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Records inside records are filled this deep; below, they are present but
// empty.
constexpr int kMaxDepth = 4;

template <typename T>
T edge(bool max) {
  return max ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

void fill(Message* m, bool max, int depth);

// A string that needs every kind of escape, and bytes that are not UTF-8.
std::string edgeText(const FieldDescriptor& f, bool max) {
  if (f.type() == FieldDescriptor::TYPE_BYTES)
    return max ? std::string("\xff\x00\xfe", 3) : std::string(1, '\0');
  return max ? f.name() + " <&> \"q\" \\ \n\t\x01 \xe2\x80\xa8 end" : f.name();
}

void setValue(Message* m, const FieldDescriptor& f, bool max, int depth) {
  const Reflection& r = *m->GetReflection();
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      r.SetInt32(m, &f, edge<int32_t>(max));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r.SetInt64(m, &f, edge<int64_t>(max));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r.SetUInt32(m, &f, max ? edge<uint32_t>(true) : 1);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r.SetUInt64(m, &f, max ? edge<uint64_t>(true) : 1);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      r.SetFloat(m, &f,
                 max ? std::numeric_limits<float>::max()
                     : -std::numeric_limits<float>::denorm_min());
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      r.SetDouble(m, &f,
                  max ? std::numeric_limits<double>::max()
                      : -std::numeric_limits<double>::denorm_min());
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r.SetBool(m, &f, true);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      // Numbers the schema's names do not cover: proto3 enums are open.
      r.SetEnumValue(m, &f, max ? edge<int32_t>(true) : -1);
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      r.SetString(m, &f, edgeText(f, max));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      Message* inner = r.MutableMessage(m, &f);
      if (depth < kMaxDepth) fill(inner, max, depth + 1);
      break;
    }
  }
}

// Every field set; a list holds a zero element and a full one (elements are
// never left out), a map an entry with an empty value and a full one.
void fill(Message* m, bool max, int depth) {
  const Descriptor& d = *m->GetDescriptor();
  const Reflection& r = *m->GetReflection();
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor& f = *d.field(i);
    if (f.is_map()) {
      const FieldDescriptor& key = *f.message_type()->map_key();
      const FieldDescriptor& value = *f.message_type()->map_value();
      for (bool full : {false, true}) {
        Message* entry = r.AddMessage(m, &f);
        entry->GetReflection()->SetString(entry, &key, full ? "z" : "a");
        if (full) setValue(entry, value, max, depth);
      }
    } else if (f.is_repeated()) {
      if (f.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        r.AddMessage(m, &f);
        Message* full = r.AddMessage(m, &f);
        if (depth < kMaxDepth) fill(full, max, depth + 1);
      } else if (f.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        r.AddString(m, &f, "");
        r.AddString(m, &f, edgeText(f, max));
      } else {
        std::fprintf(stderr, "edge_backend: %s: no fill for this list\n",
                     f.full_name().c_str());
        std::exit(1);
      }
    } else {
      setValue(m, f, max, depth);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "zero" && mode != "max" && mode != "min") {
    std::fprintf(stderr, "usage: %s zero|max|min\n", argv[0]);
    return 2;
  }
  absl::StatusOr<std::unique_ptr<halvoro::devbackend::Backend>> backend =
      halvoro::devbackend::Backend::Start({.record_calls = false});
  if (!backend.ok()) {
    std::fprintf(stderr, "%s\n", backend.status().ToString().c_str());
    return 1;
  }
  // The empty record is every method's answer unless told otherwise.
  if (mode != "zero") {
    for (const auto* service : halvoro::schema::Services()) {
      for (int i = 0; i < service->method_count(); ++i) {
        const auto* method = service->method(i);
        std::unique_ptr<Message> answer(
            google::protobuf::MessageFactory::generated_factory()
                ->GetPrototype(method->output_type())
                ->New());
        fill(answer.get(), mode == "max", 0);
        (*backend)->SetReply(service->name() + "/" + method->name(),
                             halvoro::devbackend::Answer(*answer));
      }
    }
  }
  std::printf("127.0.0.1:%d\n", (*backend)->port());
  std::fflush(stdout);
  for (;;) ::pause();
}
