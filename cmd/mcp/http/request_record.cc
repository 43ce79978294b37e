/*
 * Turns an answered request into a log line and into counts, which are independent of each other:
 * either can be left out.
 */
#include "cmd/mcp/http/request_record.h"

#include "absl/strings/str_cat.h"
#include "cmd/mcp/protocol/log.h"

namespace halvoro::mcp {

std::string requestLogLine(const RequestRecord& r) {
  const int64_t us = r.took.count();
  // The time is split by whole numbers: 12034 microseconds give 12 and 034, and without the zero
  // padding this would read 12.34.
  return absl::StrCat("HTTP ", r.answer.status, " ",
                      absl::string_view(r.verb.data(), r.verb.size()), " /mcp ",
                      r.note.method.empty() ? "-" : r.note.method,
                      r.note.tool.empty() ? "" : " ", r.note.tool, " ",
                      us / 1000, ".", absl::Dec(us % 1000, absl::kZeroPad3),
                      "ms in=", r.bytes_in, " out=", r.bytes_out,
                      r.note.caller.empty() ? "" : " caller=", r.note.caller);
}

void recordRequest(const RequestRecord& r, HttpMetrics* metrics, bool log) {
  if (metrics != nullptr) {
    metrics->request(r.note.method, r.answer.status);
    if (r.note.tool_call) {
      const AnswerFacts& facts = r.answer.body.facts;
      // The labels come from the answer's facts, whereas the log line shows the note's tool.
      metrics->toolCall(facts.tool, facts.outcome);
    }
  }
  if (log) logLine(requestLogLine(r));
}

}  // namespace halvoro::mcp
