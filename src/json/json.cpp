#include "json/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace mirelon_dalnik::json {
namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// Byte-wise check of the whole text: valid UTF-8 and no NUL byte. nlohmann checks UTF-8 only
// inside strings and takes a NUL byte for the end of the input, which would let anything after
// one pass unread.
bool valid_text(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    // Plain ASCII runs are the common case: test eight bytes at a time for a high bit or a zero.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      const std::uint64_t zero_byte = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
      if ((word & 0x8080808080808080ull) | zero_byte) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c == 0) return false;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // no overlong forms
      if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // no overlong forms
      if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += length;
  }
  return true;
}

// Builds the value from nlohmann's SAX events and refuses a key that its object already holds.
class StrictBuilder {
 public:
  explicit StrictBuilder(Value& root) : root_(root) {}

  bool null() { return place(nullptr); }
  bool boolean(bool b) { return place(b); }
  bool number_integer(Value::number_integer_t n) { return place(n); }
  bool number_unsigned(Value::number_unsigned_t n) { return place(n); }
  bool number_float(Value::number_float_t x, const Value::string_t&) { return place(x); }
  bool string(Value::string_t& s) { return place(std::move(s)); }
  bool binary(Value::binary_t& b) { return place(std::move(b)); }

  bool start_object(std::size_t) { return open(Value::value_t::object); }
  bool key(Value::string_t& k) {
    auto& object = open_.back()->get_ref<Value::object_t&>();
    // try_emplace leaves k alone when the key is there already.
    auto [it, inserted] = object.try_emplace(std::move(k));
    if (!inserted) {
      error_ = "duplicate key ";
      write_string(error_, k);
      return false;
    }
    slot_ = &it->second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value::value_t::array); }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  std::string& error() { return error_; }

 private:
  // Puts a value where the parser stands: the root, the end of the open array, or the slot of
  // the object key just read. Parents never change while a child is open, so the pointers in
  // open_ stay valid.
  Value* put(Value&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      auto& array = parent.get_ref<Value::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  template <class T>
  bool place(T&& v) {
    put(Value(std::forward<T>(v)));
    return true;
  }
  bool open(Value::value_t type) {
    if (open_.size() == MAX_DEPTH) {
      error_ = "nesting deeper than " + std::to_string(MAX_DEPTH);
      return false;
    }
    open_.push_back(put(Value(type)));
    return true;
  }

  Value& root_;
  std::vector<Value*> open_;
  Value* slot_ = nullptr;
  std::string error_;
};

// Escape letter per byte: 0 for bytes written as they are, 'u' for \u00xx.
constexpr std::array<char, 256> ESCAPES = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}();
constexpr char HEX_DIGITS[] = "0123456789abcdef";

template <class Number>
void write_integer(std::string& out, Number n) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  out.append(buffer, result.ptr);
}

// Shortest text that reads back as the same double; integral values keep a ".0" so that they
// stay floating point, and non-finite values become null, as nlohmann's writer does.
void write_double(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
  std::string_view digits(buffer, result.ptr);
  out += digits;
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <class BasicJson>
void write_value(std::string& out, const BasicJson& value) {
  using value_t = nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::null:
      out += "null";
      return;
    case value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      write_integer(out, value.template get<typename BasicJson::number_integer_t>());
      return;
    case value_t::number_unsigned:
      write_integer(out, value.template get<typename BasicJson::number_unsigned_t>());
      return;
    case value_t::number_float:
      write_double(out, value.template get<double>());
      return;
    case value_t::string:
      write_string(out, value.template get_ref<const typename BasicJson::string_t&>());
      return;
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.template get_ref<const typename BasicJson::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, element] : value.template get_ref<const typename BasicJson::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_value(out, element);
      }
      out.push_back('}');
      return;
    }
    default:
      // Binary and discarded values never come from JSON text; nlohmann has a form for them.
      out += value.dump();
      return;
  }
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::String:
      return "a string";
    case Kind::Bool:
      return "a boolean";
    case Kind::Integer:
      return "an integer";
    case Kind::Unsigned:
      return "an unsigned integer";
    case Kind::Number:
      return "a number";
    case Kind::Object:
      return "an object";
    case Kind::Array:
      return "an array";
    case Kind::Any:
      break;
  }
  return "a value";
}

bool has_kind(const Value& v, Kind kind) {
  switch (kind) {
    case Kind::String:
      return v.is_string();
    case Kind::Bool:
      return v.is_boolean();
    case Kind::Integer:
      return v.is_number_integer() &&
             (!v.is_number_unsigned() ||
              v.get<Value::number_unsigned_t>() <=
                  static_cast<Value::number_unsigned_t>(std::numeric_limits<Value::number_integer_t>::max()));
    case Kind::Unsigned:
      return v.is_number_unsigned() || (v.is_number_integer() && v.get<Value::number_integer_t>() >= 0);
    case Kind::Number:
      return v.is_number();
    case Kind::Object:
      return v.is_object();
    case Kind::Array:
      return v.is_array();
    case Kind::Any:
      return true;
  }
  return false;
}

// Checks one field's value (nullptr when the key is absent); empty on success.
std::string field_error(const Field& field, const Value* v, std::string_view record_name) {
  if (v == nullptr || v->is_null()) {
    if (!field.required) return {};
    std::string text = v == nullptr ? "missing field `" : "null for field `";
    text += field.name;
    text += "` of ";
    text += record_name;
    return text;
  }
  if (has_kind(*v, field.kind)) return {};
  std::string text = "invalid type: ";
  text += v->type_name();
  text += ", expected ";
  text += kind_name(field.kind);
  text += " for field `";
  text += field.name;
  text += "` of ";
  text += record_name;
  return text;
}

}  // namespace

std::expected<Value, std::string> parse_strict(std::string_view text) {
  if (text.starts_with(BYTE_ORDER_MARK)) return std::unexpected("byte-order mark before the value");
  if (!valid_text(text)) return std::unexpected("invalid UTF-8 or a NUL byte");
  Value root;
  StrictBuilder builder(root);
  // strict: nothing but white space may follow the value; comments are not JSON.
  if (!Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false))
    return std::unexpected(std::move(builder.error()));
  return root;
}

void write_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* run = text.data();
  const char* end = run + text.size();
  for (const char* p = run; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    const char escape = ESCAPES[c];
    if (escape == 0) continue;
    out.append(run, p);
    if (escape == 'u') {
      const char sequence[6] = {'\\', 'u', '0', '0', HEX_DIGITS[c >> 4], HEX_DIGITS[c & 0xF]};
      out.append(sequence, sizeof sequence);
    } else {
      out.push_back('\\');
      out.push_back(escape);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  write_string(out, text);
  return out;
}

std::string dump(const Value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string dump(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::expected<Record, std::string> read_record(const Value& value, std::string_view record_name,
                                               std::initializer_list<Field> fields) {
  Record record;
  record.fields.reserve(fields.size());
  if (value.is_object()) {
    for (const Field& field : fields) {
      auto it = value.find(field.name);
      const Value* v = it == value.end() ? nullptr : &*it;
      if (auto error = field_error(field, v, record_name); !error.empty()) return std::unexpected(std::move(error));
      record.fields.push_back(v == nullptr || v->is_null() ? nullptr : v);
    }
    return record;
  }
  if (value.is_array()) {
    const auto& elements = value.get_ref<const Value::array_t&>();
    if (elements.size() != fields.size()) {
      std::string text = "invalid length ";
      text += std::to_string(elements.size());
      text += ", expected ";
      text += record_name;
      text += " with ";
      text += std::to_string(fields.size());
      text += " elements";
      return std::unexpected(std::move(text));
    }
    std::size_t i = 0;
    for (const Field& field : fields) {
      const Value* v = &elements[i++];
      if (auto error = field_error(field, v, record_name); !error.empty()) return std::unexpected(std::move(error));
      record.fields.push_back(v->is_null() ? nullptr : v);
    }
    return record;
  }
  std::string text = "invalid type: ";
  text += value.type_name();
  text += ", expected ";
  text += record_name;
  return std::unexpected(std::move(text));
}

}  // namespace mirelon_dalnik::json
