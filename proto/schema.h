#ifndef HALVORO_PROTO_SCHEMA_H_
#define HALVORO_PROTO_SCHEMA_H_

#include <google/protobuf/descriptor.h>

#include <string_view>
#include <vector>

namespace halvoro::schema {

// The files of the backend schema (package halvoro.v1), in a fixed order.
// Calling this links every generated file into the program, so their records
// and services are also found by name in the generated descriptor pool.
// Thread-safe; the descriptors live as long as the program.
const std::vector<const google::protobuf::FileDescriptor*>& Files();

// Every service of the schema, file by file in declaration order.
std::vector<const google::protobuf::ServiceDescriptor*> Services();

// The method named by a call path, "/halvoro.v1.TaskService/GetTask", or
// nullptr when the schema has no such method.
const google::protobuf::MethodDescriptor* FindMethod(std::string_view path);

}  // namespace halvoro::schema

#endif  // HALVORO_PROTO_SCHEMA_H_
