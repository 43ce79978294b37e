#include "cmd/mcp/protocol/answers.h"

namespace halvoro::mcp {
namespace {

void appendResultPrefix(std::string_view id, std::string* out) {
  out->append("{\"jsonrpc\":\"2.0\",\"id\":");
  out->append(id);
  out->append(",\"result\":");
}

// The answer line up to the opening quote of the result's text.
void appendToolAnswerHead(std::string_view id, const ResultFrame& frame,
                          std::string* out) {
  appendResultPrefix(id, out);
  out->push_back('{');
  out->append(frame.lead);
  out->append("\"content\":[{\"type\":\"text\",\"text\":\"");
}

// From the closing quote of the result's text to the end of the line.
void appendToolAnswerTail(const ToolResult& result, const ResultFrame& frame,
                          std::string* out) {
  out->append("\"}]");
  if (result.is_error) out->append(",\"isError\":true");
  out->append(frame.trail);
  out->append("}}");
}

// The text between its quotes.
void appendToolText(const ToolResult& result, std::string* out) {
  if (result.escaped) {
    out->append(result.text);
    return;
  }
  jsonw::AppendStringBody(result.text, out);
}

}  // namespace

std::string resultLine(std::string_view id, std::string_view result_json) {
  std::string out;
  appendResultPrefix(id, &out);
  out.append(result_json);
  out.push_back('}');
  return out;
}

void appendToolAnswer(std::string_view id, const ToolResult& result,
                      const ResultFrame& frame, std::string* out) {
  // Answers reach 4 MiB: make room for the text, its escapes and the line
  // feed at once, so the buffer is never regrown.
  out->reserve(out->size() + result.text.size() +
               (result.escaped ? 0 : result.text.size() / 8) + 128 +
               frame.lead.size() + frame.trail.size());
  appendToolAnswerHead(id, frame, out);
  appendToolText(result, out);
  appendToolAnswerTail(result, frame, out);
}

AnswerParts toolAnswerParts(std::string_view id, ToolResult result,
                            const ResultFrame& frame) {
  AnswerParts parts;
  parts.head.reserve(id.size() + 80 + frame.lead.size());
  appendToolAnswerHead(id, frame, &parts.head);
  if (result.escaped) {
    parts.body = std::move(result.text);
  } else {
    appendToolText(result, &parts.body);
  }
  appendToolAnswerTail(result, frame, &parts.tail);
  parts.tail.push_back('\n');
  parts.facts = toolFacts(result, {});
  return parts;
}

std::string errorLine(std::string_view id, int code, std::string_view message) {
  return errorLine(id, code, message, {});
}

std::string errorLine(std::string_view id, int code, std::string_view message,
                      std::string_view data_json) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out.append(id);
  out.append(",\"error\":{\"code\":");
  jsonw::AppendInt(code, &out);
  out.append(",\"message\":");
  jsonw::AppendString(message, &out);
  if (!data_json.empty()) {
    out.append(",\"data\":");
    out.append(data_json);
  }
  out.append("}}");
  return out;
}

}  // namespace halvoro::mcp
