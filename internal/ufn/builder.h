#ifndef HALVORO_INTERNAL_UFN_BUILDER_H_
#define HALVORO_INTERNAL_UFN_BUILDER_H_

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace halvoro::ufn {

// UFN is the compact, write-only line notation in which records reach the
// agent: items separated by ";", where an item is a field (key ":" escaped
// value), a group opening (its bare name) or a group closing ("/"). A text
// may end with a prose trailer: " ::: " and free, unescaped text. Everything
// is counted in bytes; nothing here fails or rejects input.

// Writes one nested record into one growing buffer. A plain value owned by
// the rendering that creates it; never shared. Keys and group names are
// written unchanged, so callers pass fixed ASCII names without ";" ":" "/".
class Builder {
 public:
  // Writes the group name and opens one more group.
  Builder& Open(std::string_view name);
  // Writes key ":" escaped value; an empty value writes nothing at all.
  Builder& Field(std::string_view key, std::string_view value);
  // Closes the innermost open group with "/"; does nothing when none is open.
  void Close();
  // Sets the prose trailer; an empty text means no trailer.
  void Prose(std::string_view text);
  // The finished text: every group left open closed as Close() would, then
  // the prose trailer. The written items stay as they were; call it last.
  std::string String() const&;
  std::string String() &&;

 private:
  void sep();
  void finish(std::string* text) const;

  std::string text_;
  int open_groups_ = 0;
  std::string prose_;
};

// A dictionary of short codes: full word -> code, looked up exactly.
using CodeMap = std::map<std::string, std::string, std::less<>>;

// One column of a row template.
struct ColumnSpec {
  std::string key{};              // key written for the column
  const CodeMap* dict = nullptr;  // replaces a (cut) value by its code
  std::string default_value{};    // a value equal to it is left out
  int max_len = 0;  // cut a longer value to this many bytes; <= 0: no cut
};

// One line of a table: the k-th value goes to the k-th column, as far as both
// lists reach. A column is skipped when its value is empty or equals its
// non-empty default_value in full; otherwise the value is cut to max_len
// bytes, coded through dict (when there is one and the value is a key there),
// and written with Field. `prose` becomes the trailer. The template's
// dictionaries must stay alive and unchanged.
std::string Row(std::span<const ColumnSpec> columns,
                std::span<const std::string_view> values,
                std::string_view prose);

// Row(), appended to `*out`.
void AppendRow(std::span<const ColumnSpec> columns,
               std::span<const std::string_view> values, std::string_view prose,
               std::string* out);

// The first n bytes of `text` when n > 0 and the text is longer; otherwise
// `text` unchanged. The cut may fall inside a multi-byte character.
inline std::string_view ShortID(std::string_view text, int n) {
  if (n > 0 && text.size() > static_cast<size_t>(n)) return text.substr(0, n);
  return text;
}

// The value as a field writes it: every backslash doubled, every ";" and a
// leading "/" preceded by a backslash, every other byte unchanged.
std::string escapeValue(std::string_view value);

}  // namespace halvoro::ufn

#endif  // HALVORO_INTERNAL_UFN_BUILDER_H_
