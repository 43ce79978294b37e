#include "cmd/mcp/protocol/answers.h"

namespace halvoro::mcp {
namespace {

void appendResultPrefix(std::string_view id, std::string* out) {
  out->append("{\"jsonrpc\":\"2.0\",\"id\":");
  out->append(id);
  out->append(",\"result\":");
}

// The answer line up to the opening quote of the result's text.
void appendToolAnswerHead(std::string_view id, std::string* out) {
  appendResultPrefix(id, out);
  out->append("{\"content\":[{\"type\":\"text\",\"text\":\"");
}

// From the closing quote of the result's text to the end of the line.
void appendToolAnswerTail(const ToolResult& result, std::string* out) {
  out->append("\"}]");
  if (result.is_error) out->append(",\"isError\":true");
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
                      std::string* out) {
  // Answers reach 4 MiB: make room for the text, its escapes and the line
  // feed at once, so the buffer is never regrown.
  out->reserve(out->size() + result.text.size() +
               (result.escaped ? 0 : result.text.size() / 8) + 128);
  appendToolAnswerHead(id, out);
  appendToolText(result, out);
  appendToolAnswerTail(result, out);
}

AnswerParts toolAnswerParts(std::string_view id, ToolResult result) {
  AnswerParts parts;
  parts.head.reserve(id.size() + 80);
  appendToolAnswerHead(id, &parts.head);
  if (result.escaped) {
    parts.body = std::move(result.text);
  } else {
    appendToolText(result, &parts.body);
  }
  appendToolAnswerTail(result, &parts.tail);
  parts.tail.push_back('\n');
  return parts;
}

std::string errorLine(std::string_view id, int code, std::string_view message) {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out.append(id);
  out.append(",\"error\":{\"code\":");
  jsonw::AppendInt(code, &out);
  out.append(",\"message\":");
  jsonw::AppendString(message, &out);
  out.append("}}");
  return out;
}

}  // namespace halvoro::mcp
