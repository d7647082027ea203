// Every reader of outside input against values nested too deep: each refuses them with its usual
// answer, and nothing recursive ever walks them (a page message nested 200,000 deep and a pairing
// reply nested 40,000 deep once crashed the program).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/account.hpp"
#include "api/pairing.hpp"
#include "api/transcribe.hpp"
#include "app/prefs.hpp"
#include "json/json.hpp"
#include "update/manifest.hpp"

namespace mirelon_dalnik {
namespace {

struct Reader {
  const char* name;
  std::string valid;  // a record the reader takes, ending in an object's last field
  std::function<bool(std::string)> takes;
};

// `record` with one more field, unknown to the reader, nested `depth` deep.
std::string with_nested_field(const std::string& record, std::size_t depth) {
  std::string text = record.substr(0, record.size() - 1) + R"(,"nested":)";
  text.append(depth, '[');
  text.append(depth, ']');
  return text + "}";
}

const Reader READERS[] = {
    {"prefs.json", R"({"hotkey":"ctrl+space","sounds":true})",
     [](std::string body) { return app::parse_prefs(body).has_value(); }},
    {"update manifest", R"({"version":"0.1.3","url":"https://h/x.exe","signature":"s"})",
     [](std::string body) { return update::read_update_manifest(body).has_value(); }},
    {"account summary", R"({"email":null,"plan":"free","planName":"Free","usedChars":1,"capChars":2})",
     [](std::string body) { return api::decode_me(body).has_value(); }},
    {"pairing start", R"({"code":"ABCD","verifyUrl":"https://mirelon.example/link"})",
     [](std::string body) { return api::decode_pair_start(body).has_value(); }},
    {"pairing poll", R"({"status":"pending","token":null})",
     [](std::string body) { return api::decode_pair_poll(body).has_value(); }},
    {"transcription", R"({"text":"hello"})",
     [](std::string body) { return api::decode_transcribe_ok(body).has_value(); }},
    {"service error", R"({"error":"no"})",
     [](std::string body) { return api::decode_api_error_text(body).has_value(); }},
};

class DeepInput : public ::testing::TestWithParam<Reader> {};

TEST_P(DeepInput, IsRefusedPastTheLimitAndTakenWithin) {
  const Reader& reader = GetParam();
  ASSERT_TRUE(reader.takes(reader.valid));
  // The record itself is one level: a field may nest one less than the limit.
  EXPECT_TRUE(reader.takes(with_nested_field(reader.valid, json::MAX_DEPTH - 1)));
  for (std::size_t depth : {json::MAX_DEPTH, std::size_t{40'000}, std::size_t{200'000}})
    EXPECT_FALSE(reader.takes(with_nested_field(reader.valid, depth))) << depth;
  // Unclosed, as a reply cut short would be.
  EXPECT_FALSE(
      reader.takes(reader.valid.substr(0, reader.valid.size() - 1) + R"(,"nested":)" + std::string(40'000, '{')));
}

INSTANTIATE_TEST_SUITE_P(EveryReader, DeepInput, ::testing::ValuesIn(READERS), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

TEST(DeepInputText, TheManifestSaysWhatIsWrong) {
  auto manifest = update::read_update_manifest(std::string(100'000, '[') + std::string(100'000, ']'));
  ASSERT_FALSE(manifest.has_value());
  EXPECT_EQ(update::update_error_text(manifest.error()),
            "The update manifest could not be read: nesting deeper than 64");
}

}  // namespace
}  // namespace mirelon_dalnik
