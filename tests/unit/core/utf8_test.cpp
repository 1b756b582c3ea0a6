// UTF-8 validation, escaping and cutting, against the boundaries a strict decoder (Python's) draws.
#include "epg/core/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace epg {
namespace {

// Feeds hand-built byte strings to the searching, escaping and cutting functions and compares
// exact results. The first table pairs a text with the byte offset where its first malformed
// sequence begins, while the second pairs a text with its escaped form. Escaped output goes back
// through the search, so the two functions check each other. The cutting test walks one
// mixed-width string through rising byte limits. The tests share no state and can run in any
// order.
struct Utf8Case {
  const char* name;
  std::string text;
  std::size_t invalid_at;  // npos when all of it is UTF-8
};

class Utf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, FindsTheFirstInvalidByte) {
  EXPECT_EQ(first_invalid_utf8(GetParam().text), GetParam().invalid_at);
}

constexpr std::size_t kValid = std::string::npos;

// The boundaries that a strict decoder (Python's, for one) draws.
INSTANTIATE_TEST_SUITE_P(
    Text, Utf8Test,
    testing::Values(
        Utf8Case{"Empty", "", kValid}, Utf8Case{"Ascii", "b8_pass: x\n", kValid},
        Utf8Case{"NulIsValid", std::string("a\0b", 3), kValid},
        Utf8Case{"AllLengths", "\x7f\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80", kValid},
        Utf8Case{"Highest", "\xf4\x8f\xbf\xbf", kValid},
        Utf8Case{"BeyondU10FFFF", "ok\xf4\x90\x80\x80", 2}, Utf8Case{"Latin1", "caf\xe9", 3},
        Utf8Case{"LoneContinuation", "\x80", 0}, Utf8Case{"OverlongTwo", "a\xc1\xbf", 1},
        Utf8Case{"OverlongThree", "\xe0\x9f\xbf", 0},
        Utf8Case{"OverlongFour", "\xf0\x8f\xbf\xbf", 0}, Utf8Case{"Surrogate", "xy\xed\xa0\x80", 2},
        Utf8Case{"LastBeforeSurrogates", "\xed\x9f\xbf", kValid},
        Utf8Case{"TruncatedAtEnd", "ab\xe2\x82", 2},
        Utf8Case{"TruncatedBeforeAscii",
                 "\xe2\x82"
                 "a",
                 0},
        Utf8Case{"NoLeadAboveF4", "\xf5\x80\x80\x80", 0}, Utf8Case{"ByteFF", "\xc3\xa9\xff", 2}),
    test_support::case_name);

// Offsets count from the start of the text, not from the starting point: the second 0xff of the
// first string is reported as 4, where a relative answer would be 3.
TEST(Utf8, StartsWhereAsked) {
  EXPECT_EQ(first_invalid_utf8("\xff a \xff", 1), 4u);
  EXPECT_EQ(first_invalid_utf8("\xff abc", 1), kValid);
}

struct EscapeCase {
  const char* name;
  std::string text;
  std::string escaped;  // bytes.decode("utf-8", "backslashreplace"), as UTF-8
};

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, WritesEveryInvalidByteAsPythonDoes) {
  const std::string escaped = escape_invalid_utf8(GetParam().text);
  EXPECT_EQ(escaped, GetParam().escaped);
  // Whatever the input, the result must itself pass the search, since the backslash escapes are
  // plain ASCII.
  EXPECT_EQ(first_invalid_utf8(escaped), kValid);
}

INSTANTIATE_TEST_SUITE_P(
    Text, EscapeTest,
    testing::Values(EscapeCase{"Valid", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
                    EscapeCase{"Latin1", "caf\xe9!", "caf\\xe9!"},
                    EscapeCase{"TruncatedThenAscii",
                               "\xe2\x82"
                               "a",
                               "\\xe2\\x82a"},
                    EscapeCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                    EscapeCase{"BetweenValid", "\xc3\xa9\xff\xc3\xa9", "\xc3\xa9\\xff\xc3\xa9"},
                    EscapeCase{"AtTheEnd", "ab\xf0\x9f\x98", "ab\\xf0\\x9f\\x98"}),
    test_support::case_name);

TEST(Utf8Prefix, NeverEndsInsideACharacter) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a, 2, 3 and 4 bytes, z
  // The index of an entry is the byte limit. The text has 1+2+3+4+1 = 11 bytes, so 13 entries
  // cover limits 0 to 12, the last one beyond its end. At limit 5 the three-byte character at
  // offsets 3 to 5 doesn't fit, so the cut falls back to 3 bytes.
  const std::string expected[] = {"",
                                  "a",
                                  "a",
                                  "a\xc3\xa9",
                                  "a\xc3\xa9",
                                  "a\xc3\xa9",
                                  "a\xc3\xa9\xe2\x82\xac",
                                  "a\xc3\xa9\xe2\x82\xac",
                                  "a\xc3\xa9\xe2\x82\xac",
                                  "a\xc3\xa9\xe2\x82\xac",
                                  "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                  text,
                                  text};
  for (std::size_t limit = 0; limit < std::size(expected); ++limit) {
    EXPECT_EQ(utf8_prefix(text, limit), expected[limit]) << "at most " << limit << " bytes";
  }
  // Bytes that are not UTF-8 at all are cut where asked.
  EXPECT_EQ(utf8_prefix("\x80\x80\x80\x80\x80\x80", 5), "\x80\x80\x80\x80\x80");
}

}  // namespace
}  // namespace epg
