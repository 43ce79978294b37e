/*
 * Gives access to the descriptors of the generated schema and finds a method by its call path.
 * Files builds the fixed list on first use, Services walks it, and FindMethod calls it before
 * asking the generated pool, so that the schema's files are linked in for the lookup.
 */
#include "proto/schema.h"

#include <string>

#include "halvoro/v1/admin.pb.h"
#include "halvoro/v1/agent.pb.h"
#include "halvoro/v1/audit.pb.h"
#include "halvoro/v1/cicd.pb.h"
#include "halvoro/v1/common.pb.h"
#include "halvoro/v1/git.pb.h"
#include "halvoro/v1/knowledge.pb.h"
#include "halvoro/v1/messages.pb.h"
#include "halvoro/v1/projects.pb.h"
#include "halvoro/v1/tasks.pb.h"
#include "halvoro/v1/vault.pb.h"

namespace halvoro::schema {

using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// The list is allocated once and never freed, so the returned reference stays valid even while
// other statics are destroyed at exit.
const std::vector<const FileDescriptor*>& Files() {
  // Naming one record of each file is what pulls that file's object code out
  // of the static library; a file nobody names would be missing from the pool.
  static const auto* files = new std::vector<const FileDescriptor*>{
      v1::Empty::descriptor()->file(),
      v1::Task::descriptor()->file(),
      v1::Repo::descriptor()->file(),
      v1::Pipeline::descriptor()->file(),
      v1::Message::descriptor()->file(),
      v1::SystemStatus::descriptor()->file(),
      v1::Note::descriptor()->file(),
      v1::VaultSealStatus::descriptor()->file(),
      v1::AuditEntry::descriptor()->file(),
      v1::AgentMemory::descriptor()->file(),
      v1::Project::descriptor()->file(),
  };
  return *files;
}

std::vector<const ServiceDescriptor*> Services() {
  std::vector<const ServiceDescriptor*> services;
  for (const FileDescriptor* file : Files()) {
    for (int i = 0; i < file->service_count(); ++i) {
      services.push_back(file->service(i));
    }
  }
  return services;
}

const MethodDescriptor* FindMethod(std::string_view path) {
  // "/pkg.Service/Method" -> "pkg.Service.Method"
  if (path.size() < 4 || path.front() != '/') return nullptr;
  std::string name(path.substr(1));
  // Exactly one slash must remain. A path with dots only, such as "/pkg.Service.Method", has none
  // and is refused, though its tail is a full method name.
  size_t slash = name.find('/');
  if (slash == std::string::npos ||
      name.find('/', slash + 1) != std::string::npos) {
    return nullptr;
  }
  name[slash] = '.';
  Files();
  const MethodDescriptor* method =
      google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(
          name);
  // The pool covers generated files of other packages too, so the package check keeps their
  // methods out.
  if (method == nullptr ||
      method->service()->file()->package() != "halvoro.v1") {
    return nullptr;
  }
  return method;
}

}  // namespace halvoro::schema
