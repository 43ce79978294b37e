#include "internal/pbjson/pbjson.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "google/protobuf/descriptor.h"
#include "internal/jsonw/json_writer.h"
#include "internal/jsonw/number_text.h"

namespace halvoro::pbjson {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two Base64 characters of every 12-bit value: one lookup per pair.
struct Base64Pairs {
  char pair[4096][2];
  constexpr Base64Pairs() : pair() {
    for (int v = 0; v < 4096; ++v) {
      pair[v][0] = kBase64[v >> 6];
      pair[v][1] = kBase64[v & 63];
    }
  }
};
constexpr Base64Pairs kPairs;

#if defined(__x86_64__)
// Twelve bytes to sixteen characters at a time with SSSE3 byte shuffles:
// the bytes are spread into sixteen 6-bit values, and each value gets the
// offset of its range of the alphabet (A-Z, a-z, 0-9, +, /) from a table.
// Gives how many input bytes it encoded (a multiple of 12).
__attribute__((target("ssse3"))) size_t encodeVectors(const unsigned char* s,
                                                      size_t n, char* p) {
  size_t i = 0;
  for (; i + 16 <= n; i += 12, p += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    in = _mm_shuffle_epi8(
        in, _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
    const __m128i hi =
        _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)),
                        _mm_set1_epi32(0x04000040));
    const __m128i lo =
        _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)),
                        _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(hi, lo);
    // 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10, 62 -> 11, 63 -> 12.
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    const __m128i offsets = _mm_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    const __m128i chars =
        _mm_add_epi8(_mm_shuffle_epi8(offsets, range), values);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), chars);
  }
  return i;
}

// The same with AVX2, twenty-four bytes to thirty-two characters at a time:
// each 128-bit lane takes twelve bytes, as the SSSE3 step does, since AVX2's
// byte shuffles stay within their lane. Gives how many input bytes it
// encoded (a multiple of 24).
__attribute__((target("avx2"))) size_t encodeWideVectors(const unsigned char* s,
                                                         size_t n, char* p) {
  size_t i = 0;
  const __m256i spread = _mm256_set_epi8(
      10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  // upper lane
      10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m256i offsets = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  // Each lane reads sixteen bytes and uses twelve: the upper one reads up to
  // i + 28.
  for (; i + 28 <= n; i += 24, p += 32) {
    __m256i in = _mm256_inserti128_si256(
        _mm256_castsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 12)), 1);
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i hi =
        _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                           _mm256_set1_epi32(0x04000040));
    const __m256i lo =
        _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                           _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(hi, lo);
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    range =
        _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i chars =
        _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), values);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), chars);
  }
  return i;
}

const bool kHaveSsse3 = __builtin_cpu_supports("ssse3");
const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

// Encodes whole groups of three bytes: in.size() / 3 * 4 characters to p.
void encodeGroups(const unsigned char* s, size_t n, char* p) {
  size_t i = 0;
#if defined(__x86_64__)
  if (kHaveAvx2) {
    i = encodeWideVectors(s, n, p);
    p += i / 3 * 4;
  }
  if (kHaveSsse3) {
    const size_t done = encodeVectors(s + i, n - i, p);
    i += done;
    p += done / 3 * 4;
  }
#endif
  // Six bytes a step, read as one word (two bytes beyond them are read but
  // not used, so the word stays inside the input).
  for (; i + 8 <= n; i += 6, p += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    w = __builtin_bswap64(w);
    std::memcpy(p, kPairs.pair[(w >> 52) & 0xFFF], 2);
    std::memcpy(p + 2, kPairs.pair[(w >> 40) & 0xFFF], 2);
    std::memcpy(p + 4, kPairs.pair[(w >> 28) & 0xFFF], 2);
    std::memcpy(p + 6, kPairs.pair[(w >> 16) & 0xFFF], 2);
  }
  for (; i + 3 <= n; i += 3, p += 4) {
    const uint32_t v =
        uint32_t{s[i]} << 16 | uint32_t{s[i + 1]} << 8 | s[i + 2];
    std::memcpy(p, kPairs.pair[v >> 12], 2);
    std::memcpy(p + 2, kPairs.pair[v & 0xFFF], 2);
  }
}

// Standard padded Base64 (RFC 4648). Its alphabet needs no JSON escape, so
// the caller adds only the quotes. Encoded a cache-sized piece at a time and
// appended, so the output is written once (no zero-filled room first).
void appendBase64(std::string_view in, std::string* out) {
  out->reserve(out->size() + (in.size() + 2) / 3 * 4);
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t whole = in.size() / 3 * 3;
  constexpr size_t kPiece = 3 * 1024;  // input bytes per piece
  char buf[kPiece / 3 * 4];
  for (size_t i = 0; i < whole; i += kPiece) {
    const size_t n = std::min(kPiece, whole - i);
    encodeGroups(s + i, n, buf);
    out->append(buf, n / 3 * 4);
  }
  const size_t rest = in.size() - whole;
  if (rest == 0) return;
  uint32_t v = uint32_t{s[whole]} << 16;
  if (rest == 2) v |= uint32_t{s[whole + 1]} << 8;
  const char tail[4] = {kBase64[v >> 18], kBase64[(v >> 12) & 63],
                        rest == 2 ? kBase64[(v >> 6) & 63] : '=', '='};
  out->append(tail, 4);
}

// Writes a finite float or double: the shortest digits that read back as the
// same value of type F, in plain notation unless the magnitude is below 1e-6
// or at least 1e21 (compared in F itself, so float32(1e-6) is still plain).
template <typename F>
void appendFloat(F v, std::string* out) {
  static constexpr jsonw::NumberForm kForm = {
      .plain_from = -6, .plain_below = 21, .short_negative_exponent = true};
  jsonw::appendShortest(v, kForm, out);
}

// The text of a map entry's key; integer keys in decimal.
std::string mapKeyText(const Message& entry, const FieldDescriptor& key) {
  const Reflection& r = *entry.GetReflection();
  switch (key.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r.GetInt32(entry, &key));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r.GetInt64(entry, &key));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r.GetUInt32(entry, &key));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r.GetUInt64(entry, &key));
    case FieldDescriptor::CPPTYPE_BOOL:
      return r.GetBool(entry, &key) ? "true" : "false";
    default:  // string: the only other key type
      return r.GetString(entry, &key);
  }
}

// Writes JSON text; kNested writes it escaped as the inside of a JSON string
// (see AppendNestedJson).
template <bool kNested>
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  // False when a value has no JSON form; error() then tells which.
  bool WriteMessage(const Message& m);
  const std::string& error() const { return error_; }

 private:
  bool isZero(const Message& m, const Reflection& r, const FieldDescriptor& f);
  bool writeValue(const Message& m, const Reflection& r,
                  const FieldDescriptor& f, int index);
  bool writeMap(const Message& m, const Reflection& r,
                const FieldDescriptor& f);
  template <typename F>
  bool writeFloat(F v);
  void writeKey(const std::string& name);
  void writeString(std::string_view s) {
    kNested ? jsonw::AppendNestedString(s, out_) : jsonw::AppendString(s, out_);
  }
  void writeQuote() { out_->append(kNested ? "\\\"" : "\""); }

  std::string* out_;
  std::string error_;
  std::string scratch_;  // for string fields that are not stored as std::string
};

template <bool kNested>
bool Writer<kNested>::WriteMessage(const Message& m) {
  const Descriptor& d = *m.GetDescriptor();
  const Reflection& r = *m.GetReflection();
  out_->push_back('{');
  bool first = true;
  for (int i = 0; i < d.field_count(); ++i) {
    const FieldDescriptor& f = *d.field(i);
    if (f.is_repeated() ? r.FieldSize(m, &f) == 0 : isZero(m, r, f)) continue;
    if (!first) out_->push_back(',');
    first = false;
    writeKey(f.name());
    if (f.is_map()) {
      if (!writeMap(m, r, f)) return false;
    } else if (f.is_repeated()) {
      out_->push_back('[');
      const int size = r.FieldSize(m, &f);
      for (int k = 0; k < size; ++k) {
        if (k > 0) out_->push_back(',');
        if (!writeValue(m, r, f, k)) return false;
      }
      out_->push_back(']');
    } else if (!writeValue(m, r, f, -1)) {
      return false;
    }
  }
  out_->push_back('}');
  return true;
}

// Singular fields only. Scalars are tested by value, not HasField(): a
// proto3 -0.0 counts as set there but is a zero value here.
template <bool kNested>
bool Writer<kNested>::isZero(const Message& m, const Reflection& r,
                             const FieldDescriptor& f) {
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return r.GetInt32(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return r.GetInt64(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return r.GetUInt32(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return r.GetUInt64(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return r.GetFloat(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return r.GetDouble(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return !r.GetBool(m, &f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return r.GetEnumValue(m, &f) == 0;
    case FieldDescriptor::CPPTYPE_STRING:
      return r.GetStringReference(m, &f, &scratch_).empty();
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return !r.HasField(m, &f);
  }
  return true;
}

// Writes element `index` of a repeated field, or the singular field when
// `index` is negative.
template <bool kNested>
bool Writer<kNested>::writeValue(const Message& m, const Reflection& r,
                                 const FieldDescriptor& f, int index) {
  const bool one = index < 0;
  switch (f.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      jsonw::AppendInt(
          one ? r.GetInt32(m, &f) : r.GetRepeatedInt32(m, &f, index), out_);
      return true;
    case FieldDescriptor::CPPTYPE_INT64:
      jsonw::AppendInt(
          one ? r.GetInt64(m, &f) : r.GetRepeatedInt64(m, &f, index), out_);
      return true;
    case FieldDescriptor::CPPTYPE_UINT32:
      jsonw::AppendUint(
          one ? r.GetUInt32(m, &f) : r.GetRepeatedUInt32(m, &f, index), out_);
      return true;
    case FieldDescriptor::CPPTYPE_UINT64:
      jsonw::AppendUint(
          one ? r.GetUInt64(m, &f) : r.GetRepeatedUInt64(m, &f, index), out_);
      return true;
    case FieldDescriptor::CPPTYPE_ENUM:
      jsonw::AppendInt(
          one ? r.GetEnumValue(m, &f) : r.GetRepeatedEnumValue(m, &f, index),
          out_);
      return true;
    case FieldDescriptor::CPPTYPE_BOOL:
      jsonw::AppendBool(
          one ? r.GetBool(m, &f) : r.GetRepeatedBool(m, &f, index), out_);
      return true;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return writeFloat(one ? r.GetFloat(m, &f)
                            : r.GetRepeatedFloat(m, &f, index));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return writeFloat(one ? r.GetDouble(m, &f)
                            : r.GetRepeatedDouble(m, &f, index));
    case FieldDescriptor::CPPTYPE_STRING: {
      const std::string& s =
          one ? r.GetStringReference(m, &f, &scratch_)
              : r.GetRepeatedStringReference(m, &f, index, &scratch_);
      if (f.type() == FieldDescriptor::TYPE_BYTES) {
        writeQuote();
        appendBase64(s, out_);
        writeQuote();
      } else {
        writeString(s);
      }
      return true;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return WriteMessage(one ? r.GetMessage(m, &f)
                              : r.GetRepeatedMessage(m, &f, index));
  }
  return true;
}

// A map is an object whose keys are the entries' key texts in byte order
// (integer keys in decimal, compared as text).
template <bool kNested>
bool Writer<kNested>::writeMap(const Message& m, const Reflection& r,
                               const FieldDescriptor& f) {
  const FieldDescriptor& key_field = *f.message_type()->map_key();
  const FieldDescriptor& value_field = *f.message_type()->map_value();
  const int size = r.FieldSize(m, &f);
  std::vector<std::pair<std::string, const Message*>> entries;
  entries.reserve(size);
  for (int k = 0; k < size; ++k) {
    const Message& entry = r.GetRepeatedMessage(m, &f, k);
    entries.emplace_back(mapKeyText(entry, key_field), &entry);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out_->push_back('{');
  for (size_t k = 0; k < entries.size(); ++k) {
    if (k > 0) out_->push_back(',');
    writeString(entries[k].first);
    out_->push_back(':');
    const Message& entry = *entries[k].second;
    if (!writeValue(entry, *entry.GetReflection(), value_field, -1))
      return false;
  }
  out_->push_back('}');
  return true;
}

template <bool kNested>
template <typename F>
bool Writer<kNested>::writeFloat(F v) {
  if (std::isfinite(v)) {
    appendFloat(v, out_);
    return true;
  }
  error_ = std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN"
                                                       : v > 0       ? "+Inf"
                                                                     : "-Inf");
  return false;
}

// Field names are identifiers and need no escape.
template <bool kNested>
void Writer<kNested>::writeKey(const std::string& name) {
  writeQuote();
  out_->append(name);
  writeQuote();
  out_->push_back(':');
}

template <bool kNested>
absl::Status appendJson(const Message& msg, std::string* out) {
  const size_t start = out->size();
  // Wire size is a cheap lower estimate (Base64 adds a third, keys and
  // quotes more), so a large record is not copied through many regrowths;
  // the constant is room for the keys of a small one.
  out->reserve(start + msg.ByteSizeLong() * 3 / 2 + 256);
  Writer<kNested> writer(out);
  if (writer.WriteMessage(msg)) return absl::OkStatus();
  out->resize(start);
  return absl::InvalidArgumentError(writer.error());
}

}  // namespace

absl::Status AppendJson(const Message& msg, std::string* out) {
  return appendJson<false>(msg, out);
}

absl::Status AppendNestedJson(const Message& msg, std::string* out) {
  return appendJson<true>(msg, out);
}

void AppendStringMap(const StringMap& map, std::string* out) {
  out->push_back('{');
  bool first = true;
  for (const auto& [key, value] : map) {  // std::map orders keys bytewise
    if (!first) out->push_back(',');
    first = false;
    jsonw::AppendString(key, out);
    out->push_back(':');
    jsonw::AppendString(value, out);
  }
  out->push_back('}');
}

void AppendStringMapList(const std::vector<StringMap>& list, std::string* out) {
  out->push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendStringMap(list[i], out);
  }
  out->push_back(']');
}

}  // namespace halvoro::pbjson
