// The JSON writer against outputs of Python's json.dumps with default settings.
#include "epg/guide/json_writer.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace epg::guide {
namespace {

using test_support::case_name;

struct StringCase {
  const char* name;
  std::string value;  // UTF-8
  std::string json;   // what json.dumps(value) prints
};

class JsonStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStringTest, MatchesPythonJsonDumps) {
  std::string out = "[";  // appends without touching what is there
  append_json_string(out, GetParam().value);
  EXPECT_EQ(out, "[" + GetParam().json);
}

// Each expected literal was printed by python3 -c 'import json; print(json.dumps(s))'.
INSTANTIATE_TEST_SUITE_P(
    Strings, JsonStringTest,
    ::testing::Values(
        StringCase{"Empty", "", R"("")"},
        StringCase{"PlainAscii", "plain ascii ~ 123", R"("plain ascii ~ 123")"},
        StringCase{"QuoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
        StringCase{"SlashIsNotEscaped", "a/b</title>", R"("a/b</title>")"},
        StringCase{"ShortEscapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        StringCase{"OtherControlsAndDel", std::string("\x00\x01\x1f\x7f", 4),
                   R"("\u0000\u0001\u001f\u007f")"},
        StringCase{"TwoByteCharacters", "Caf\xc3\xa9 \xc3\xbc", R"("Caf\u00e9 \u00fc")"},
        StringCase{"ThreeByteCharacter", "5 \xe2\x82\xac", R"("5 \u20ac")"},
        StringCase{"EmojiAsSurrogatePair", "\xf0\x9f\x98\x80!", R"("\ud83d\ude00!")"},
        StringCase{"EncodingBoundaries",
                   "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
                   R"("\u0080\u07ff\u0800\uffff\ud800\udc00\udbff\udfff")"},
        StringCase{"EscapesBetweenRuns", "x\"y\xc3\xa9z\\", R"("x\"y\u00e9z\\")"}),
    case_name);

TEST(JsonStringTest, FindsEscapesAtEveryPositionOfLongPlainRuns) {
  // Plain text is scanned several bytes at a time: every position within a word must count.
  const std::pair<std::string, std::string> kSpecials[] = {{"\"", R"(\")"},
                                                           {"\\", R"(\\)"},
                                                           {"\x1f", R"(\u001f)"},
                                                           {"\x7f", R"(\u007f)"},
                                                           {"\n", R"(\n)"},
                                                           {"\xc3\xa9", R"(\u00e9)"},
                                                           {" ", " "},
                                                           {"~", "~"}};
  for (const auto& [special, escaped] : kSpecials) {
    for (std::size_t offset = 0; offset < 20; ++offset) {
      const std::string before(offset, 'a');
      const std::string after(11, 'b');
      std::string out;
      append_json_string(out, before + special + after + special);
      EXPECT_EQ(out, "\"" + before + escaped + after + escaped + "\"") << offset;
    }
  }
}

TEST(JsonStringTest, TruncatedSequenceStaysValidJson) {
  // expat never hands over malformed UTF-8; if it did, nothing past the input may be read.
  std::string out;
  append_json_string(out, std::string_view("a\xe2\x82", 3));
  EXPECT_EQ(out, R"("a\ufffd\ufffd")");
}

TEST(ProgrammeJsonTest, WritesTheFieldsInOrderWithPythonSeparators) {
  ProgrammeRecord record;
  record.title = "T";
  record.subtitle = std::nullopt;
  record.start = "2021-05-01 23:00:00";
  record.stop = "";
  record.desc = "Caf\xc3\xa9 & \xe2\x82\xac";
  record.category = std::nullopt;
  record.rating = "";
  std::string out = "[";
  append_programme_json(out, record);
  // json.dumps({"title": "T", "subtitle": None, "start": "2021-05-01 23:00:00", "stop": "",
  //             "desc": "Café & €", "category": None, "rating": ""})
  EXPECT_EQ(out, R"([{"title": "T", "subtitle": null, "start": "2021-05-01 23:00:00", "stop": "", )"
                 R"("desc": "Caf\u00e9 & \u20ac", "category": null, "rating": ""})");
}

}  // namespace
}  // namespace epg::guide
