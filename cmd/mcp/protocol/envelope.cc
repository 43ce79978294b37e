#include "cmd/mcp/protocol/envelope.h"

#include <array>
#include <charconv>
#include <cmath>

#include "cmd/mcp/protocol/answers.h"
#include "cmd/mcp/protocol/json_depth.h"

namespace halvoro::mcp {
namespace {

using nlohmann::json;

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

}  // namespace

std::string encodeId(const json& id) {
  std::string out;
  appendId(id, &out);
  return out;
}

namespace {

// The bytes a plain string holds: printable ASCII but the quote and the
// backslash.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7e; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Reads the top level of a line for decodeCommonEnvelope(): a position in
// the line and the steps of the one shape it accepts. Every step gives false
// at anything outside that shape.
class EnvelopeScanner {
 public:
  explicit EnvelopeScanner(std::string_view line) : line_(line) {}

  bool atEnd() const { return pos_ == line_.size(); }
  size_t pos() const { return pos_; }
  void rewind(size_t pos) { pos_ = pos; }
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
    while (pos_ < line_.size() &&
           kPlainByte[static_cast<unsigned char>(line_[pos_])])
      ++pos_;
    if (!at('"')) return false;
    *out = line_.substr(start, pos_ - start);
    ++pos_;
    skipSpace();
    return true;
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
  // Passes over one value of any kind without reading it: false when the
  // text ends first.
  bool skipValue() {
    std::string_view text;
    if (at('{') || at('[')) return nestedText(&text);
    if (at('"')) {
      for (++pos_; pos_ < line_.size(); ++pos_) {
        if (line_[pos_] == '\\') {
          ++pos_;
        } else if (line_[pos_] == '"') {
          ++pos_;
          skipSpace();
          return true;
        }
      }
      return false;
    }
    const size_t start = pos_;
    while (pos_ < line_.size() &&
           std::string_view(",}] \t\r\n").find(line_[pos_]) ==
               std::string_view::npos)
      ++pos_;
    if (pos_ == start || atEnd()) return false;
    skipSpace();
    return true;
  }

  // The text of an object, from its brace to the one that closes it. Only
  // finds the end: the JSON parser checks what lies between.
  bool objectText(std::string_view* out) { return at('{') && nestedText(out); }

  // The same for an object or an array.
  bool nestedText(std::string_view* out) {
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
  // Params of plain values (a tool's name and a few arguments, mostly) are
  // built in the same pass; the parser reads the rest.
  json params_value;
  bool params_built = false;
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
      const size_t start = scan.pos();
      params_built =
          scan.at('{') && scan.plainValue(&params_value, kPlainDepth);
      if (params_built) {
        value = line.substr(start, scan.pos() - start);
        ok = true;
      } else {
        params_value = nullptr;
        scan.rewind(start);
        ok = scan.objectText(&value);
      }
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

  if (params && !params_built) {
    params_value = json::parse(*params, nullptr, /*allow_exceptions=*/false);
    if (params_value.is_discarded()) return false;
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

std::optional<Answer> decodeEnvelope(std::string_view line, Envelope* env) {
  // The JSON parser takes a NUL byte for the end of its input; no JSON text
  // holds one, so such a line is malformed however it continues.
  // A value nested deeper than any message needs would cost the parser
  // memory in proportion to its depth (a 64 MiB line of brackets, gigabytes).
  if (line.find('\0') != std::string_view::npos ||
      !jsonDepthWithin(line, kMaxJsonDepth)) {
    return errorAnswer(kNullId, kParseError, "Parse error");
  }
  // Most lines are plain requests, read without building the whole value.
  if (decodeCommonEnvelope(line, env)) return std::nullopt;
  return decodeFullEnvelope(line, env);
}

std::optional<Answer> decodeFullEnvelope(std::string_view line, Envelope* env) {
  json doc = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded())
    return errorAnswer(kNullId, kParseError, "Parse error");
  auto member = [&doc](const char* key) -> json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  if (!doc.is_object())
    return errorAnswer(kNullId, kParseError, "Failed to parse message");
  json* method = member("method");
  json* id = member("id");
  if ((method != nullptr && !method->is_string() && !method->is_null()) ||
      (id != nullptr && !id->is_null() && !id->is_string() &&
       !id->is_number())) {
    return errorAnswer(kNullId, kParseError, "Failed to parse message");
  }
  const bool has_id = id != nullptr && !id->is_null();
  if (has_id) env->id = encodeId(*id);
  json* version = member("jsonrpc");
  if (version == nullptr || !version->is_string() || *version != "2.0") {
    return errorAnswer(env->id, kInvalidRequest, "Invalid JSON-RPC version");
  }
  if (method != nullptr && method->is_string())
    env->method = method->get<std::string>();
  if (json* params = member("params"); params != nullptr)
    env->params = std::move(*params);

  if (!has_id) {
    env->is_notification = true;
    const bool params_ok = env->params.is_null() || env->params.is_object();
    if (env->method.empty() || !params_ok) {
      return errorAnswer(kNullId, kParseError, "Failed to parse notification");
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

std::string idFromPrefix(std::string_view prefix) {
  EnvelopeScanner scan(prefix);
  scan.skipSpace();
  if (!scan.take('{')) return std::string(kNullId);
  do {
    std::string_view key, value;
    if (!scan.plainString(&key) || !scan.take(':')) return std::string(kNullId);
    if (key != "id") continue;
    std::string id;
    if (scan.at('"')) {
      if (scan.plainString(&value)) jsonw::AppendString(value, &id);
    } else if (scan.plainInteger(&value) && !scan.atEnd()) {
      // An integer cut off by the prefix's end would name another request.
      id.assign(value);
    }
    return id.empty() ? std::string(kNullId) : id;
  } while (scan.skipValue() && scan.take(','));
  return std::string(kNullId);
}

}  // namespace halvoro::mcp
