/*
 * Tests the strict JSON reader, the record reader and the writer, mostly as gtest tables of named
 * cases. `parse_strict` turns text into a value or an error text. `read_record` then matches that
 * value against an ordered list of `Field`s, either by key in an object or by position in an
 * array. The writer tests check `write_string`, `quote` and `dump`, and one test feeds `dump`
 * output back through `parse_strict` to show the two agree.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace mirelon_dalnik::json {
namespace {

using namespace std::string_literals;

// ---- parse_strict ----------------------------------------------------------------------------

// {"a":{"a":...{}...}} with `depth` objects.
std::string nested_objects(std::size_t depth) {
  // Callers pass a depth of at least one. With 3, the loop adds two `{"a":` prefixes, then `{}`
  // and two closing braces, giving three objects; with 1 it is just `{}`.
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += R"({"a":)";
  return text + "{}" + std::string(depth - 1, '}');
}

// `ok` says whether `parse_strict` must succeed on `text`; `name` becomes the gtest case name.
struct ParseCase {
  const char* name;
  std::string text;
  bool ok;
};

class ParseStrict : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseStrict, AcceptsOnlyStrictJson) {
  const auto& c = GetParam();
  auto parsed = parse_strict(c.text);
  // On a mismatch the message shows either the dump of a value that should have been refused, or
  // the error text of one that should have been taken.
  EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? dump(*parsed) : parsed.error());
  // Any text that is refused must also come with a reason that is not empty.
  if (!c.ok && !parsed) {
    EXPECT_FALSE(parsed.error().empty());
  }
}

// The nesting cases fix the limit at 64 levels, counted the same for arrays and objects: 64 is
// taken and 65 is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseStrict,
    testing::Values(
        ParseCase{"object", R"({"a":1,"b":[true,null,"x"]})", true},
        ParseCase{"all_white_space_kinds", " \t\r\n{\"a\":1} \t\r\n", true}, ParseCase{"scalar", "42", true},
        ParseCase{"same_key_in_sibling_objects", R"([{"a":1},{"a":2}])", true},
        ParseCase{"long_ascii_text", R"({"key":"a long plain text that spans several words"})", true},
        ParseCase{"utf8_text", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4\"", true}, ParseCase{"empty", "", false},
        ParseCase{"only_white_space", " \n", false}, ParseCase{"duplicate_key", R"({"a":1,"a":1})", false},
        ParseCase{"duplicate_key_nested", R"({"x":[{"k":{"a":1,"b":2,"a":3}}]})", false},
        ParseCase{"byte_order_mark", "\xEF\xBB\xBF{}", false}, ParseCase{"trailing_garbage", "{} x", false},
        ParseCase{"second_value", "{} {}", false}, ParseCase{"form_feed_before", "\f{}", false},
        ParseCase{"vertical_tab_after", "{}\v", false}, ParseCase{"nbsp_after", "{}\xC2\xA0", false},
        ParseCase{"nul_after", "{}\0"s, false}, ParseCase{"nul_then_garbage", "{\"a\":1}     \0garbage"s, false},
        ParseCase{"comment", "{} // c", false}, ParseCase{"trailing_comma", "[1,]", false},
        ParseCase{"invalid_utf8_in_string", "\"\xFF\"", false}, ParseCase{"overlong_utf8", "\"\xC0\xAF\"", false},
        ParseCase{"utf8_surrogate", "\"\xED\xA0\x80\"", false}, ParseCase{"truncated_utf8", "\"\xE2\x82\"", false},
        ParseCase{"lone_surrogate_escape", R"("\ud800")", false},
        ParseCase{"control_character_in_string", "\"a\tb\"", false},
        // Nesting: up to the limit, then refused before anything recursive sees it, however deep.
        ParseCase{"arrays_at_the_limit", std::string(64, '[') + std::string(64, ']'), true},
        ParseCase{"objects_at_the_limit", nested_objects(64), true},
        ParseCase{"arrays_past_the_limit", std::string(65, '[') + std::string(65, ']'), false},
        ParseCase{"objects_past_the_limit", nested_objects(65), false},
        ParseCase{"deep_page_message",
                  R"({"id":1,"cmd":"set_prefs","args":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}",
                  false},
        ParseCase{"deep_and_unclosed", std::string(40'000, '['), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseStrictValue, KeepsValuesAndUnescapesKeys) {
  auto parsed = parse_strict(R"({"h\u006ftkey":"a\"b\nc","n":-3,"u":18446744073709551615,"f":1.5})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ((*parsed)["hotkey"], "a\"b\nc");
  EXPECT_EQ((*parsed)["n"].get<std::int64_t>(), -3);
  EXPECT_EQ((*parsed)["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ((*parsed)["f"].get<double>(), 1.5);
}

// ---- read_record -----------------------------------------------------------------------------

struct RecordCase {
  const char* name;
  const char* text;
  bool ok;
  const char* error_part = "";  // a piece of the error text, when it matters
};

// Each of the four fields asks for a different `Kind`. `NOTE` is the only one that the cases allow
// to be absent or null.
constexpr Field ID{"id", Kind::Integer};
constexpr Field COUNT{"count", Kind::Unsigned};
constexpr Field RATE{"rate", Kind::Number};
constexpr Field NOTE{"note", Kind::String, false};

class ReadRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(ReadRecord, FollowsTheRecordRules) {
  const auto& c = GetParam();
  auto value = parse_strict(c.text);
  ASSERT_TRUE(value) << value.error();
  // The same four fields are used in every case. "struct Sample" is the name the cases expect to
  // find inside error texts.
  auto record = read_record(*value, "struct Sample", {ID, COUNT, RATE, NOTE});
  EXPECT_EQ(record.has_value(), c.ok) << (record ? "read" : record.error());
  if (!record) {
    // A case with no `error_part` searches for "", which `find` reports at position 0, so such a
    // case checks only that reading failed.
    EXPECT_NE(record.error().find(c.error_part), std::string::npos) << record.error();
  }
}

// An array is read by position. It must hold exactly four elements, so `[1,2,3]` fails even though
// the optional last field may be null. Integer fields refuse `1.0` and `1e2`, and
// 9223372036854775808 is one past the `int64_t` maximum.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRecord,
    testing::Values(RecordCase{"object", R"({"id":-1,"count":2,"rate":0.5,"note":"x"})", true},
                    RecordCase{"any_order_and_unknown_keys", R"({"x":{"y":[1]},"note":"x","rate":3,"count":0,"id":7})",
                               true},
                    RecordCase{"optional_absent", R"({"id":1,"count":2,"rate":3})", true},
                    RecordCase{"optional_null", R"({"id":1,"count":2,"rate":3,"note":null})", true},
                    RecordCase{"missing_required", R"({"id":1,"rate":3})", false, "count"},
                    RecordCase{"required_null", R"({"id":null,"count":2,"rate":3})", false, "id"},
                    RecordCase{"keys_compared_exactly", R"({"ID":1,"count":2,"rate":3})", false, "id"},
                    RecordCase{"type_mismatch", R"({"id":1,"count":2,"rate":3,"note":5})", false, "note"},
                    RecordCase{"float_for_integer", R"({"id":1.0,"count":2,"rate":3})", false, "id"},
                    RecordCase{"exponent_for_integer", R"({"id":1e2,"count":2,"rate":3})", false, "id"},
                    RecordCase{"integer_too_large", R"({"id":9223372036854775808,"count":2,"rate":3})", false, "id"},
                    RecordCase{"negative_for_unsigned", R"({"id":1,"count":-2,"rate":3})", false, "count"},
                    RecordCase{"string_for_number", R"({"id":1,"count":2,"rate":"3"})", false, "rate"},
                    RecordCase{"array", R"([1,2,3.5,"x"])", true},
                    RecordCase{"array_optional_null", R"([1,2,3,null])", true},
                    RecordCase{"array_short", R"([1,2,3])", false, "struct Sample with 4 elements"},
                    RecordCase{"array_long", R"([1,2,3,"x",5])", false, "struct Sample"},
                    RecordCase{"array_wrong_order", R"(["x",1,2,3])", false, "id"},
                    RecordCase{"not_a_record", "true", false, "struct Sample"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text lists the keys in a different order from the declaration, yet the entries come out in
// declared order. A null optional field gives `nullptr`, not a pointer to a null value.
TEST(ReadRecordValue, PointsAtTheFieldsInDeclaredOrder) {
  auto value = parse_strict(R"({"note":null,"rate":2.5,"id":-4,"count":9})");
  ASSERT_TRUE(value);
  auto record = read_record(*value, "struct Sample", {ID, COUNT, RATE, NOTE});
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->fields.size(), 4u);
  EXPECT_EQ((*record)[0]->get<std::int64_t>(), -4);
  EXPECT_EQ((*record)[1]->get<std::uint64_t>(), 9u);
  EXPECT_EQ((*record)[2]->get<double>(), 2.5);
  EXPECT_EQ((*record)[3], nullptr);
}

// ---- writer ----------------------------------------------------------------------------------

struct EscapeCase {
  const char* name;
  std::string text;
  std::string written;
};

class WriteString : public testing::TestWithParam<EscapeCase> {};

// `write_string` appends after whatever is already in `out` and keeps it; `quote` must give the
// same quoted text on its own.
TEST_P(WriteString, EscapesExactlyTheTable) {
  std::string out = "prefix";
  write_string(out, GetParam().text);
  EXPECT_EQ(out, "prefix" + GetParam().written);
  EXPECT_EQ(quote(GetParam().text), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteString,
    testing::Values(EscapeCase{"empty", "", R"("")"}, EscapeCase{"quotation_mark", "a\"b", R"("a\"b")"},
                    EscapeCase{"reverse_solidus", "a\\b", R"("a\\b")"},
                    EscapeCase{"named_controls", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
                    EscapeCase{"other_controls", "\0\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")"},
                    EscapeCase{"solidus_and_delete", "/\x7f", "\"/\x7f\""},
                    EscapeCase{"non_ascii", "\xC3\xA9\xF0\x9F\x8E\xA4", "\"\xC3\xA9\xF0\x9F\x8E\xA4\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dump, CompactInTheValuesOwnOrder) {
  // `ordered_json` keeps insertion order, so `z` comes out first. Doubles keep a fraction part, so
  // `1.0` is not written as `1`.
  nlohmann::ordered_json ordered = {{"z", 1}, {"a", {true, nullptr, -2, 1.0, 0.1}}, {"m", "\x01/"}};
  EXPECT_EQ(dump(ordered), R"({"z":1,"a":[true,null,-2,1.0,0.1],"m":"\u0001/"})");
  // `Value` keeps its keys sorted, so `z` comes out last and empty containers are written as `{}`
  // and `[]`.
  Value sorted = {{"z", 1u}, {"a", Value::object()}, {"m", Value::array()}};
  EXPECT_EQ(dump(sorted), R"({"a":{},"m":[],"z":1})");
}

TEST(Dump, RoundTripsThroughTheReader) {
  // The text holds both integer extremes, escaped controls, a literal non-ASCII character and a
  // small exponent, all of which must survive a parse, a dump and a second parse.
  const std::string text = R"({"k":["a\"\\\n\u001f/\u007f","é",-9223372036854775808,18446744073709551615,2.5e-7]})";
  auto parsed = parse_strict(text);
  ASSERT_TRUE(parsed) << parsed.error();
  auto again = parse_strict(dump(*parsed));
  ASSERT_TRUE(again);
  // Comparing the two parsed values, not the texts, lets `dump` choose its own escapes and number
  // spelling.
  EXPECT_EQ(*again, *parsed);
}

}  // namespace
}  // namespace mirelon_dalnik::json
