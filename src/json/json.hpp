#pragma once
// The strict record reader and the exact writer that every record of the program uses
// ("prefs.json", the service's replies, the update manifest).
//
// Reading: one JSON value with space, tab, LF or CR around it; no byte-order mark; valid UTF-8;
// a key given twice anywhere is an error; arrays and objects nest at most MAX_DEPTH deep. A record
// is an object (keys in any order, unknown keys skipped, required keys present, values of the
// declared type, an optional field absent or null) or an array of exactly its values in field order.
//
// Writing: records are written field by field in their own order; strings with the escaping of
// write_string; UTF-8 passes unchanged.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelon_dalnik::json {

using Value = nlohmann::json;

// The deepest nesting of arrays and objects the reader takes: outside input never needs more,
// and everything that walks a value afterwards (copies, writers) may then recurse safely.
inline constexpr std::size_t MAX_DEPTH = 64;

// Parses one value by the rules above, refusing nesting deeper than MAX_DEPTH before it is built;
// the error text is the reader's own description (callers
// show their fixed texts instead).
std::expected<Value, std::string> parse_strict(std::string_view text);

// Appends text as a JSON string: \" \\ \b \t \n \f \r, other characters below U+0020 as \u00xx
// (lower-case hex), everything else (solidus, U+007F, non-ASCII) as its UTF-8 bytes.
void write_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// Compact JSON text of a value, object keys in the value's own order, strings as write_string.
std::string dump(const Value& value);
std::string dump(const nlohmann::ordered_json& value);

enum class Kind { String, Bool, Integer, Unsigned, Number, Object, Array, Any };

struct Field {
  std::string_view name;
  Kind kind;
  bool required = true;
};

// The fields of a record, in declared order; a field is null when it was absent or null (only
// possible for optional fields).
struct Record {
  std::vector<const Value*> fields;
  const Value* operator[](std::size_t i) const { return fields[i]; }
};

// Reads `value` as the record described by `fields`; `record_name` goes into the error text
// ("struct Prefs", "struct Prefs with 2 elements" for a short array). The record points into
// `value`, which must outlive it.
std::expected<Record, std::string> read_record(const Value& value, std::string_view record_name,
                                               std::initializer_list<Field> fields);

}  // namespace mirelon_dalnik::json
