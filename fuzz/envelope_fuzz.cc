// One line through both envelope readers: whenever the reader of the common
// shape takes a line, the full reader must take it too and decode it to the
// same id, method, params and kind.
#include <optional>
#include <string>

#include "cmd/mcp/protocol/envelope.h"
#include "cmd/mcp/protocol/json_depth.h"
#include "fuzz/fuzz_target.h"

HALVORO_FUZZ_TARGET(envelope) {
  using halvoro::mcp::Envelope;
  // decodeEnvelope() turns these lines away before either reader runs.
  if (data.find('\0') != std::string_view::npos ||
      !halvoro::mcp::jsonDepthWithin(data, halvoro::mcp::kMaxJsonDepth)) {
    return;
  }
  Envelope common;
  if (!halvoro::mcp::decodeCommonEnvelope(data, &common)) return;
  Envelope full;
  FUZZ_CHECK(!halvoro::mcp::decodeFullEnvelope(data, &full).has_value());
  FUZZ_CHECK(common.id == full.id);
  FUZZ_CHECK(common.method == full.method);
  FUZZ_CHECK(common.params == full.params);
  FUZZ_CHECK(common.params.dump() == full.params.dump());
  FUZZ_CHECK(common.is_notification == full.is_notification);
  FUZZ_CHECK(common.is_response == full.is_response);
}
