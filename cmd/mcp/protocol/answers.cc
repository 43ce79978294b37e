#include "cmd/mcp/protocol/answers.h"

namespace halvoro::mcp {
namespace {

void appendResultPrefix(std::string_view id, std::string* out) {
  out->append("{\"jsonrpc\":\"2.0\",\"id\":");
  out->append(id);
  out->append(",\"result\":");
}

constexpr std::string_view kContentOpen =
    "\"content\":[{\"type\":\"text\",\"text\":\"";
constexpr std::string_view kDataKey = "\"structuredContent\":";

// The answer line up to the result's first member.
void appendToolAnswerOpen(std::string_view id, const ResultFrame& frame,
                          std::string* out) {
  appendResultPrefix(id, out);
  out->push_back('{');
  out->append(frame.lead);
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

bool carriesData(const ToolResult& result, const ResultFrame& frame) {
  return frame.structured && !result.is_error &&
         result.data_kind != ResultData::kNone;
}

// The result's data as JSON text.
void appendData(const ToolResult& result, std::string* out) {
  switch (result.data_kind) {
    case ResultData::kJson:
      out->append(result.text);
      return;
    case ResultData::kOwn:
      out->append(result.data);
      return;
    case ResultData::kText:
      out->push_back('"');
      appendToolText(result, out);
      out->push_back('"');
      return;
    case ResultData::kNone:
      return;
  }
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
  const bool data = carriesData(result, frame);
  // Answers reach 4 MiB: make room for the text, its escapes and the line
  // feed at once, so the buffer is never regrown.
  const size_t text =
      result.text.size() + (result.escaped ? 0 : result.text.size() / 8);
  out->reserve(out->size() + text + (data ? text + result.data.size() : 0) +
               128 + frame.lead.size() + frame.trail.size());
  appendToolAnswerOpen(id, frame, out);
  if (data) {
    out->append(kDataKey);
    appendData(result, out);
    out->push_back(',');
  }
  out->append(kContentOpen);
  appendToolText(result, out);
  appendToolAnswerTail(result, frame, out);
}

AnswerParts toolAnswerParts(std::string_view id, ToolResult result,
                            const ResultFrame& frame) {
  AnswerParts parts;
  parts.facts = toolFacts(result, {});
  parts.head.reserve(id.size() + 110 + frame.lead.size());
  appendToolAnswerOpen(id, frame, &parts.head);
  if (!carriesData(result, frame)) {
    parts.head.append(kContentOpen);
    if (result.escaped) {
      parts.body = std::move(result.text);
    } else {
      appendToolText(result, &parts.body);
    }
  } else {
    // The data goes first, so that the largest part of the line, JSON
    // rendered once, leaves from where it was rendered; the text follows in
    // the tail.
    parts.head.append(kDataKey);
    std::string& tail = parts.tail;
    switch (result.data_kind) {
      case ResultData::kJson:
        parts.body = std::move(result.text);
        tail.reserve(parts.body.size() + parts.body.size() / 8 + 64 +
                     frame.trail.size());
        tail.push_back(',');
        tail.append(kContentOpen);
        jsonw::AppendStringBody(parts.body, &tail);
        break;
      case ResultData::kOwn:
        parts.body = std::move(result.data);
        tail.push_back(',');
        tail.append(kContentOpen);
        appendToolText(result, &tail);
        break;
      default:  // kText: the escaped text twice, as the data and as the text
        parts.head.push_back('"');
        if (result.escaped) {
          parts.body = std::move(result.text);
        } else {
          appendToolText(result, &parts.body);
        }
        tail.reserve(parts.body.size() + 64 + frame.trail.size());
        tail.push_back('"');
        tail.push_back(',');
        tail.append(kContentOpen);
        tail.append(parts.body);
        break;
    }
  }
  appendToolAnswerTail(result, frame, &parts.tail);
  parts.tail.push_back('\n');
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
