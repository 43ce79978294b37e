#include "cmd/mcp/jsonrpc.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/mcp/json_depth.h"

namespace halvoro::mcp {
namespace {

using nlohmann::json;

std::string typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

void appendId(const json& id, std::string* out) {
  if (id.is_string()) {
    jsonw::AppendString(id.get_ref<const std::string&>(), out);
  } else if (id.is_number_integer()) {
    id.is_number_unsigned() ? jsonw::AppendUint(id.get<uint64_t>(), out)
                            : jsonw::AppendInt(id.get<int64_t>(), out);
  } else if (id.is_number_float()) {
    // A whole number keeps its integer form however it was spelled.
    const double d = id.get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      jsonw::AppendInt(static_cast<int64_t>(d), out);
    } else {
      out->append(id.dump());
    }
  } else {
    out->append("null");
  }
}

// The type a member must have when present, for decoding params.
enum class Want { kString, kObject };

std::optional<std::string> memberFault(const json& params, const char* key,
                                       Want want) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  const bool ok = want == Want::kString ? it->is_string() : it->is_object();
  if (ok) return std::nullopt;
  return absl::StrCat("cannot decode ", typeName(*it), " into field \"", key,
                      "\" of type ",
                      want == Want::kString ? "string" : "object");
}

struct Unsupported {
  std::string_view method;
  std::string_view capability;
};
constexpr Unsupported kUnsupported[] = {
    {"resources/list", "resources"},
    {"resources/read", "resources"},
    {"resources/templates/list", "resources"},
    {"prompts/list", "prompts"},
    {"prompts/get", "prompts"},
    {"logging/setLevel", "logging"},
    {"completion/complete", "completions"},
    {"tasks/get", "tasks"},
    {"tasks/list", "tasks"},
    {"tasks/result", "tasks"},
    {"tasks/cancel", "tasks"},
};

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

void appendResultPrefix(std::string_view id, std::string* out) {
  out->append("{\"jsonrpc\":\"2.0\",\"id\":");
  out->append(id);
  out->append(",\"result\":");
}

constexpr std::string_view kNullId = "null";

}  // namespace

bool isSupportedProtocolVersion(std::string_view version) {
  static constexpr std::string_view kVersions[] = {"2025-11-25", "2025-06-18",
                                                   "2025-03-26", "2024-11-05"};
  return std::find(std::begin(kVersions), std::end(kVersions), version) !=
         std::end(kVersions);
}

std::string encodeId(const json& id) {
  std::string out;
  appendId(id, &out);
  return out;
}

std::string resultLine(std::string_view id, std::string_view result_json) {
  std::string out;
  appendResultPrefix(id, &out);
  out.append(result_json);
  out.push_back('}');
  return out;
}

namespace {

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

LineParts toolAnswerParts(std::string_view id, ToolResult result) {
  LineParts parts;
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

namespace {

// Reads the top level of a line for decodeCommonEnvelope(): a position in
// the line and the steps of the one shape it accepts. Every step gives false
// at anything outside that shape.
class EnvelopeScanner {
 public:
  explicit EnvelopeScanner(std::string_view line) : line_(line) {}

  bool atEnd() const { return pos_ == line_.size(); }
  bool at(char c) const { return pos_ < line_.size() && line_[pos_] == c; }

  void skipSpace() {
    while (pos_ < line_.size() && (line_[pos_] == ' ' || line_[pos_] == '\t' ||
                                   line_[pos_] == '\n' || line_[pos_] == '\r'))
      ++pos_;
  }

  // Takes the byte `c`, and the whitespace after it.
  bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    skipSpace();
    return true;
  }

  // Takes the literal `w`, and the whitespace after it.
  bool word(std::string_view w) {
    if (!line_.substr(pos_).starts_with(w)) return false;
    pos_ += w.size();
    skipSpace();
    return true;
  }

  // A string of printable ASCII without escapes: what it holds is its bytes.
  bool plainString(std::string_view* out) {
    if (!at('"')) return false;
    const size_t start = ++pos_;
    for (; pos_ < line_.size(); ++pos_) {
      const unsigned char c = static_cast<unsigned char>(line_[pos_]);
      if (c == '"') {
        *out = line_.substr(start, pos_ - start);
        ++pos_;
        skipSpace();
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return false;
  }

  // An integer the JSON parser reads as one and encodeId() writes back as
  // spelled: no sign on zero, no leading zero, no fraction or exponent, and
  // too few digits to leave 64 bits.
  bool plainInteger(std::string_view* out) {
    const size_t start = pos_;
    if (at('-')) ++pos_;
    const size_t digits = pos_;
    while (pos_ < line_.size() && line_[pos_] >= '0' && line_[pos_] <= '9')
      ++pos_;
    const size_t n = pos_ - digits;
    if (n == 0 || n > 18 || (line_[digits] == '0' && (n > 1 || digits > start)))
      return false;
    *out = line_.substr(start, pos_ - start);
    skipSpace();
    return true;
  }

  // A value of plain strings, plain integers, true, false and null, in
  // objects (without repeated keys) and arrays nested at most `depth` deep,
  // built as the JSON parser builds it but without the buffers each parse
  // allocates.
  bool plainValue(json* out, int depth) {
    std::string_view text;
    if (at('"')) {
      if (!plainString(&text)) return false;
      *out = std::string(text);
      return true;
    }
    if (at('{') || at('[')) {
      const bool object = at('{');
      const char close = object ? '}' : ']';
      if (depth == 0 || !take(line_[pos_])) return false;
      *out = object ? json::object() : json::array();
      if (take(close)) return true;
      do {
        json* member;
        if (object) {
          if (!plainString(&text) || !take(':')) return false;
          auto [it, fresh] =
              out->get_ref<json::object_t&>().try_emplace(std::string(text));
          if (!fresh) return false;
          member = &it->second;
        } else {
          member = &out->emplace_back();
        }
        if (!plainValue(member, depth - 1)) return false;
      } while (take(','));
      return take(close);
    }
    if (word("true")) {
      *out = true;
    } else if (word("false")) {
      *out = false;
    } else if (word("null")) {
      *out = nullptr;
    } else if (!plainInteger(&text)) {
      return false;
    } else if (text[0] == '-') {
      // The parser keeps an integer without a sign unsigned.
      int64_t v = 0;
      std::from_chars(text.data(), text.data() + text.size(), v);
      *out = v;
    } else {
      uint64_t v = 0;
      std::from_chars(text.data(), text.data() + text.size(), v);
      *out = v;
    }
    return true;
  }
  // The text of an object, from its brace to the one that closes it. Only
  // finds the end: the JSON parser checks what lies between.
  bool objectText(std::string_view* out) {
    if (!at('{')) return false;
    const size_t start = pos_;
    size_t depth = 0;
    bool in_string = false;
    for (; pos_ < line_.size(); ++pos_) {
      const char c = line_[pos_];
      if (in_string) {
        if (c == '\\') {
          ++pos_;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        *out = line_.substr(start, ++pos_ - start);
        skipSpace();
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view line_;
  size_t pos_ = 0;
};

// How deeply params built without the parser may nest.
constexpr int kPlainDepth = 8;

}  // namespace

bool decodeCommonEnvelope(std::string_view line, Envelope* env) {
  EnvelopeScanner scan(line);
  std::optional<std::string_view> version, method, id, params;
  bool id_is_string = false;
  scan.skipSpace();
  if (!scan.take('{')) return false;
  do {
    std::string_view key, value;
    if (!scan.plainString(&key) || !scan.take(':')) return false;
    std::optional<std::string_view>* slot = key == "jsonrpc"  ? &version
                                            : key == "method" ? &method
                                            : key == "id"     ? &id
                                            : key == "params" ? &params
                                                              : nullptr;
    if (slot == nullptr || slot->has_value()) return false;
    bool ok;
    if (slot == &params) {
      ok = scan.objectText(&value);
    } else if (slot == &id && !scan.at('"')) {
      ok = scan.plainInteger(&value);
    } else {
      if (slot == &id) id_is_string = true;
      ok = scan.plainString(&value);
    }
    if (!ok) return false;
    *slot = value;
  } while (scan.take(','));
  if (!scan.take('}') || !scan.atEnd()) return false;
  // A missing or other version and a nameless notification are faults.
  if (version != "2.0" || !method || (!id && method->empty())) return false;

  json params_value;
  if (params) {
    // Params of plain values (a tool's name and a few arguments, mostly) are
    // built directly; the parser reads the rest.
    EnvelopeScanner plain(*params);
    if (!plain.plainValue(&params_value, kPlainDepth) || !plain.atEnd()) {
      params_value = json::parse(*params, nullptr, /*allow_exceptions=*/false);
      if (params_value.is_discarded()) return false;
    }
  }
  if (id) {
    env->id.clear();
    if (id_is_string) {
      jsonw::AppendString(*id, &env->id);
    } else {
      env->id.assign(*id);
    }
  }
  env->method.assign(*method);
  env->params = std::move(params_value);
  env->is_notification = !id;
  return true;
}

std::optional<std::string> decodeEnvelope(std::string_view line,
                                          Envelope* env) {
  // The JSON parser takes a NUL byte for the end of its input; no JSON text
  // holds one, so such a line is malformed however it continues.
  // A value nested deeper than any message needs would cost the parser
  // memory in proportion to its depth (a 64 MiB line of brackets, gigabytes).
  if (line.find('\0') != std::string_view::npos ||
      !jsonDepthWithin(line, kMaxJsonDepth)) {
    return errorLine(kNullId, kParseError, "Parse error");
  }
  // Most lines are plain requests, read without building the whole value.
  if (decodeCommonEnvelope(line, env)) return std::nullopt;
  return decodeFullEnvelope(line, env);
}

std::optional<std::string> decodeFullEnvelope(std::string_view line,
                                              Envelope* env) {
  json doc = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return errorLine(kNullId, kParseError, "Parse error");
  auto member = [&doc](const char* key) -> json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  if (!doc.is_object())
    return errorLine(kNullId, kParseError, "Failed to parse message");
  json* method = member("method");
  json* id = member("id");
  if ((method != nullptr && !method->is_string() && !method->is_null()) ||
      (id != nullptr && !id->is_null() && !id->is_string() &&
       !id->is_number())) {
    return errorLine(kNullId, kParseError, "Failed to parse message");
  }
  const bool has_id = id != nullptr && !id->is_null();
  if (has_id) env->id = encodeId(*id);
  json* version = member("jsonrpc");
  if (version == nullptr || !version->is_string() || *version != "2.0") {
    return errorLine(env->id, kInvalidRequest, "Invalid JSON-RPC version");
  }
  if (method != nullptr && method->is_string())
    env->method = method->get<std::string>();
  if (json* params = member("params"); params != nullptr)
    env->params = std::move(*params);

  if (!has_id) {
    env->is_notification = true;
    const bool params_ok = env->params.is_null() || env->params.is_object();
    if (env->method.empty() || !params_ok) {
      return errorLine(kNullId, kParseError, "Failed to parse notification");
    }
    return std::nullopt;
  }
  if (member("result") != nullptr || member("error") != nullptr)
    env->is_response = true;
  return std::nullopt;
}

std::optional<std::string> cancelledRequestId(const Envelope& env) {
  if (!env.is_notification || env.method != "notifications/cancelled" ||
      !env.params.is_object()) {
    return std::nullopt;
  }
  auto it = env.params.find("requestId");
  if (it == env.params.end() || !(it->is_string() || it->is_number()))
    return std::nullopt;
  return encodeId(*it);
}

std::optional<std::string> checkParams(const Envelope& env) {
  struct Check {
    std::string_view method;
    std::vector<std::pair<const char*, Want>> members;
  };
  static const Check kChecks[] = {
      {"initialize",
       {{"protocolVersion", Want::kString},
        {"capabilities", Want::kObject},
        {"clientInfo", Want::kObject},
        {"_meta", Want::kObject}}},
      {"ping", {{"_meta", Want::kObject}}},
      {"tools/list", {{"cursor", Want::kString}, {"_meta", Want::kObject}}},
      {"tools/call", {{"name", Want::kString}, {"_meta", Want::kObject}}},
  };
  for (const Check& check : kChecks) {
    if (check.method != env.method) continue;
    std::optional<std::string> fault;
    if (!env.params.is_null() && !env.params.is_object()) {
      fault = absl::StrCat("cannot decode ", typeName(env.params),
                           " into params of type object");
    }
    for (const auto& [key, want] : check.members) {
      if (fault.has_value() || env.params.is_null()) break;
      fault = memberFault(env.params, key, want);
    }
    if (!fault.has_value()) return std::nullopt;
    return errorLine(
        env.id, kInvalidRequest,
        absl::StrCat("unparsable ", env.method, " request: ", *fault));
  }
  return std::nullopt;
}

std::string unsupportedMethodLine(const Envelope& env) {
  for (const Unsupported& u : kUnsupported) {
    if (u.method == env.method) {
      return errorLine(
          env.id, kMethodNotFound,
          absl::StrCat(std::string(u.capability), " not supported"));
    }
  }
  return errorLine(env.id, kMethodNotFound,
                   absl::StrCat("Method ", env.method, " not found"));
}

void appendToolDefinition(const ToolDef& def, std::string* out) {
  const ToolHints& h = def.hints;
  out->append("{\"annotations\":{\"readOnlyHint\":");
  jsonw::AppendBool(h.read_only, out);
  out->append(",\"destructiveHint\":");
  jsonw::AppendBool(h.destructive, out);
  out->append(",\"idempotentHint\":");
  jsonw::AppendBool(h.idempotent, out);
  out->append(",\"openWorldHint\":");
  jsonw::AppendBool(h.open_world, out);
  out->append("},\"description\":");
  jsonw::AppendString(def.description, out);

  std::vector<const ParamDef*> sorted;
  for (const ParamDef& p : def.params) sorted.push_back(&p);
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const ParamDef* a, const ParamDef* b) { return a->name < b->name; });
  out->append(",\"inputSchema\":{\"properties\":{");
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out->push_back(',');
    jsonw::AppendString(sorted[i]->name, out);
    out->append(":{\"description\":");
    jsonw::AppendString(sorted[i]->description, out);
    out->append(",\"type\":");
    jsonw::AppendString(sorted[i]->type, out);
    out->push_back('}');
  }
  out->append("},\"required\":[");
  bool first = true;
  for (const ParamDef& p : def.params) {
    if (!p.required) continue;
    if (!first) out->push_back(',');
    first = false;
    jsonw::AppendString(p.name, out);
  }
  out->append("],\"type\":\"object\"},\"name\":");
  jsonw::AppendString(def.name, out);
  out->push_back('}');
}

absl::StatusOr<std::string> decodeBase64(std::string_view in) {
  auto bad = [](size_t at) {
    return absl::InvalidArgumentError(
        absl::StrCat("illegal base64 data at input byte ", at));
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  size_t i = 0;
  while (i < in.size()) {
    int v[4];
    size_t have = 0;  // data characters in this quantum
    for (; have < 4 && i + have < in.size(); ++have) {
      const unsigned char c = static_cast<unsigned char>(in[i + have]);
      if (c == '=') break;
      v[have] = base64Value(c);
      if (v[have] < 0) return bad(i + have);
    }
    if (have < 2) return bad(i + have);
    if (have < 4) {
      // Padding must fill the quantum exactly and end the input.
      if (i + 4 > in.size()) return bad(std::min(in.size(), i + have));
      for (size_t k = have; k < 4; ++k) {
        if (in[i + k] != '=') return bad(i + k);
      }
      if (i + 4 != in.size()) return bad(i + 4);
    }
    out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    if (have > 2)
      out.push_back(static_cast<char>(((v[1] & 0xF) << 4) | (v[2] >> 2)));
    if (have > 3) out.push_back(static_cast<char>(((v[2] & 0x3) << 6) | v[3]));
    i += 4;
  }
  return out;
}

}  // namespace halvoro::mcp
