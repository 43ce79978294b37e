/*
 * Writes a compact text form in which `key:value` items are joined by `;`. Builder produces nested
 * groups, and AppendRow one flat row from column specs. Both send values through appendField(),
 * which drops empty ones and escapes the rest, and both put free prose last, behind a fixed mark.
 */
#include "internal/ufn/builder.h"

#include <algorithm>

namespace halvoro::ufn {
namespace {

constexpr std::string_view kProseMark = " ::: ";

// Puts a backslash before every `\` and `;`, and before a `/` only at the very start: `/a;b`
// becomes `\/a\;b`.
void appendEscaped(std::string_view value, std::string* out) {
  out->reserve(out->size() + value.size());
  size_t run = 0;  // start of the pending run of bytes copied unchanged
  if (!value.empty() && value[0] == '/') out->push_back('\\');
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' && c != ';') continue;
    out->append(value.data() + run, i - run);
    out->push_back('\\');
    run = i;  // the byte itself goes out with the next run
  }
  out->append(value.data() + run, value.size() - run);
}

// Writes one item's separator, key and value, where the item's text began at
// `start` in `*out`. The separator goes only between items, never first.
void appendField(std::string* out, size_t start, std::string_view key,
                 std::string_view value) {
  if (value.empty()) return;
  if (out->size() != start) out->push_back(';');
  out->append(key);
  out->push_back(':');
  appendEscaped(value, out);
}

// Prose goes out unescaped, which works because it comes last.
void appendProse(std::string_view prose, std::string* out) {
  if (prose.empty()) return;
  out->append(kProseMark);
  out->append(prose);
}

}  // namespace

Builder& Builder::Open(std::string_view name) {
  sep();
  text_.append(name);
  ++open_groups_;
  return *this;
}

Builder& Builder::Field(std::string_view key, std::string_view value) {
  appendField(&text_, 0, key, value);
  return *this;
}

// A close is an item holding just `/`. Surplus calls do nothing.
void Builder::Close() {
  if (open_groups_ <= 0) return;
  sep();
  text_.push_back('/');
  --open_groups_;
}

void Builder::Prose(std::string_view text) { prose_ = text; }

std::string Builder::String() const& {
  std::string text;
  // Each open group may need two more bytes, `;` and `/`.
  text.reserve(text_.size() + 2 * std::max(open_groups_, 0) +
               kProseMark.size() + prose_.size());
  text = text_;
  finish(&text);
  return text;
}

// Finishes in place and moves the text out, so the builder must not be used afterwards.
std::string Builder::String() && {
  finish(&text_);
  return std::move(text_);
}

void Builder::sep() {
  if (!text_.empty()) text_.push_back(';');
}

// Closes the groups still open in `*text` without lowering open_groups_, so the copying String()
// can be called again, even between further additions.
void Builder::finish(std::string* text) const {
  for (int i = 0; i < open_groups_; ++i) {
    if (!text->empty()) text->push_back(';');
    text->push_back('/');
  }
  appendProse(prose_, text);
}

void AppendRow(std::span<const ColumnSpec> columns,
               std::span<const std::string_view> values, std::string_view prose,
               std::string* out) {
  const size_t start = out->size();
  // Surplus columns or values are ignored.
  const size_t n = std::min(columns.size(), values.size());
  for (size_t k = 0; k < n; ++k) {
    const ColumnSpec& column = columns[k];
    std::string_view value = values[k];
    // The default is compared with the full value, before any cut or code.
    if (value.empty() ||
        (!column.default_value.empty() && value == column.default_value)) {
      continue;
    }
    // The dictionary is searched with the shortened value, so its keys must have that form. A
    // value it lacks is written as it is.
    value = ShortID(value, column.max_len);
    if (column.dict != nullptr) {
      if (auto it = column.dict->find(value); it != column.dict->end()) {
        value = it->second;
      }
    }
    appendField(out, start, column.key, value);
  }
  appendProse(prose, out);
}

std::string Row(std::span<const ColumnSpec> columns,
                std::span<const std::string_view> values,
                std::string_view prose) {
  std::string out;
  AppendRow(columns, values, prose, &out);
  return out;
}

std::string escapeValue(std::string_view value) {
  std::string out;
  appendEscaped(value, &out);
  return out;
}

}  // namespace halvoro::ufn
