/*
 * Holds the attribute names and the general way of storing a text in a span's record. A text goes
 * whole into the fixed buffer or whole into `spill`, and its offset alone tells text() where to
 * look.
 */
#include "cmd/mcp/trace/span.h"

#include <cstring>

namespace halvoro::mcp::trace {

std::string_view KeyName(Key key) {
  // In the order of Key.
  static constexpr std::string_view kNames[] = {
      "mcp.method.name",
      "gen_ai.tool.name",
      "gen_ai.operation.name",
      "jsonrpc.request.id",
      "mcp.protocol.version",
      "network.transport",
      "network.protocol.name",
      "network.protocol.version",
      "error.type",
      "rpc.response.status_code",
      "rpc.system.name",
      "rpc.method",
      "rpc.system",
      "rpc.service",
      "server.address",
      "server.port",
      "rpc.grpc.status_code",
  };
  // Catches a missing name but not a swapped one. kKeyCount is taken from kRpcGrpcStatusCode, so
  // that must stay the last Key.
  static_assert(std::size(kNames) == kKeyCount);
  return kNames[static_cast<size_t>(key)];
}

SpanData::Text SpanData::store(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  Text t{.size = static_cast<uint32_t>(size)};
  if (size <= kTextBytes - text_used) {
    t.offset = text_used;
    for (std::string_view p : parts) {
      if (!p.empty())
        std::memcpy(text_bytes.data() + text_used, p.data(), p.size());
      text_used += static_cast<uint32_t>(p.size());
    }
    return t;
  }
  // Offsets from kTextBytes up mean `spill`. With 180 bytes used, a first text of 20 gets offset
  // 192 and text_used stays 180, so a later text of 12 still fits the buffer.
  t.offset = static_cast<uint32_t>(kTextBytes + spill.size());
  for (std::string_view p : parts) spill.append(p);
  return t;
}

}  // namespace halvoro::mcp::trace
