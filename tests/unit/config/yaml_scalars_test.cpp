/*
 * Checks which type resolve_plain_scalar gives to an unquoted YAML scalar, using tables of
 * accepted spellings and near misses. Each row pairs a text with its expected type, and one
 * parameterized test compares the two by their printed names. The tables are grouped by type, and
 * row_name turns each text into a legal test name, so a row needs no name of its own, but a text
 * may appear only once in its table.
 */
#include "epg/config/yaml_scalars.hpp"

#include <cstdio>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace epg::config {
namespace {

// Serves both the comparison and the failure output. A new enumerator needs its own case here,
// because the test compares these names and not the enum values.
const char* type_name(PlainScalarType t) {
  switch (t) {
    case PlainScalarType::kNull:
      return "null";
    case PlainScalarType::kBool:
      return "bool";
    case PlainScalarType::kInt:
      return "int";
    case PlainScalarType::kFloat:
      return "float";
    case PlainScalarType::kString:
      return "string";
  }
  return "?";
}

struct ScalarCase {
  std::string text;
  PlainScalarType type;
};

// Puts the text in quotes so that the empty scalar and those with spaces stay visible in a
// failure.
void PrintTo(const ScalarCase& c, std::ostream* os) {
  *os << "'" << c.text << "' -> " << type_name(c.type);
}

// A row's name is its text: test names take only letters, digits and '_', so every other
// character is spelt out between two '_' ("+.5" is "_plus__dot_5"), which keeps names distinct.
std::string row_name(const testing::TestParamInfo<ScalarCase>& info) {
  std::string name;
  // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then be
  // widened to a long run of F digits in the hex form below.
  for (const unsigned char c : info.param.text) {
    // Spelt out as ASCII ranges, since the answer of isalnum can depend on the locale.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '+':
        name += "_plus_";
        break;
      case '-':
        name += "_minus_";
        break;
      case '.':
        name += "_dot_";
        break;
      // The underscore is legal in a name but has to be spelt out as well, because it delimits the
      // spelt-out characters: "1_000" becomes "1_underscore_000".
      case '_':
        name += "_underscore_";
        break;
      case ':':
        name += "_colon_";
        break;
      case '~':
        name += "_tilde_";
        break;
      case ' ':
        name += "_space_";
        break;
      case '/':
        name += "_slash_";
        break;
      default: {
        char hex[8];
        // Two hex digits with their frame take five characters plus the terminator, which fits in
        // the eight. A '#' would become "_x23_".
        std::snprintf(hex, sizeof hex, "_x%02X_", c);
        name += hex;
      }
    }
  }
  // A test name may not be empty, and the empty scalar is a row of the Null table. No other text
  // can yield "_empty_", as an underscore in a text is itself spelt out.
  return name.empty() ? "_empty_" : name;
}

class PlainScalarTest : public testing::TestWithParam<ScalarCase> {};

TEST_P(PlainScalarTest, ResolvesLikeYaml11) {
  // Comparing names makes a failure read "int" against "string" instead of showing two enum
  // values.
  EXPECT_STREQ(type_name(resolve_plain_scalar(GetParam().text)), type_name(GetParam().type));
}

using T = PlainScalarType;

// Only three casings of the word count, and the empty text is null too. Anything else, such as
// "nULL" or a doubled tilde, is an ordinary string.
INSTANTIATE_TEST_SUITE_P(Null, PlainScalarTest,
                         testing::Values(ScalarCase{"", T::kNull}, ScalarCase{"~", T::kNull},
                                         ScalarCase{"null", T::kNull}, ScalarCase{"Null", T::kNull},
                                         ScalarCase{"NULL", T::kNull},
                                         ScalarCase{"nULL", T::kString},
                                         ScalarCase{"none", T::kString},
                                         ScalarCase{"~~", T::kString}),
                         row_name);

// Each word is accepted in lower case, with a capital first letter and in full upper case, and the
// single letters y and n in both cases.
INSTANTIATE_TEST_SUITE_P(
    Bool, PlainScalarTest,
    testing::Values(
        ScalarCase{"y", T::kBool}, ScalarCase{"Y", T::kBool}, ScalarCase{"yes", T::kBool},
        ScalarCase{"Yes", T::kBool}, ScalarCase{"YES", T::kBool}, ScalarCase{"n", T::kBool},
        ScalarCase{"N", T::kBool}, ScalarCase{"no", T::kBool}, ScalarCase{"No", T::kBool},
        ScalarCase{"NO", T::kBool}, ScalarCase{"true", T::kBool}, ScalarCase{"True", T::kBool},
        ScalarCase{"TRUE", T::kBool}, ScalarCase{"false", T::kBool}, ScalarCase{"False", T::kBool},
        ScalarCase{"FALSE", T::kBool}, ScalarCase{"on", T::kBool}, ScalarCase{"On", T::kBool},
        ScalarCase{"ON", T::kBool}, ScalarCase{"off", T::kBool}, ScalarCase{"Off", T::kBool},
        ScalarCase{"OFF", T::kBool},
        // Mixed case forms are plain strings.
        ScalarCase{"yEs", T::kString}, ScalarCase{"tRUE", T::kString}, ScalarCase{"oN", T::kString},
        ScalarCase{"yess", T::kString}),
    row_name);

// Colons separate base 60 groups: 190:20:30 is 190*3600 + 20*60 + 30 = 685230. Groups after the
// first stop at 59, which makes "1:60" a string. Underscores may stand between digits but not in
// front, and a sign or a base prefix needs digits after it. Octal is accepted both as 017 and as
// 0o17.
INSTANTIATE_TEST_SUITE_P(
    Int, PlainScalarTest,
    testing::Values(ScalarCase{"0", T::kInt}, ScalarCase{"7", T::kInt}, ScalarCase{"-7", T::kInt},
                    ScalarCase{"+7", T::kInt}, ScalarCase{"1_000", T::kInt},
                    ScalarCase{"0x1F", T::kInt}, ScalarCase{"-0xff_ff", T::kInt},
                    ScalarCase{"0o17", T::kInt}, ScalarCase{"017", T::kInt},
                    ScalarCase{"0b1010", T::kInt}, ScalarCase{"190:20:30", T::kInt},
                    ScalarCase{"-", T::kString}, ScalarCase{"0x", T::kString},
                    ScalarCase{"0xG1", T::kString}, ScalarCase{"0b102", T::kString},
                    ScalarCase{"0o8", T::kString}, ScalarCase{"_1", T::kString},
                    ScalarCase{"12a", T::kString}, ScalarCase{"--1", T::kString},
                    ScalarCase{"1:60", T::kString},
                    // YAML 1.1 octal digits only: 08 is neither an int nor a float.
                    ScalarCase{"08", T::kString}),
    row_name);

// Either a dot or an exponent makes a number a float, so "1e10" needs no dot and "1." no further
// digits. An exponent needs digits on both sides, which rules out "e3" and "1e". Infinity may
// carry a sign, but not-a-number may not.
INSTANTIATE_TEST_SUITE_P(
    Float, PlainScalarTest,
    testing::Values(ScalarCase{"1.5", T::kFloat}, ScalarCase{"-1.5", T::kFloat},
                    ScalarCase{"+.5", T::kFloat}, ScalarCase{"1.", T::kFloat},
                    ScalarCase{"6.8523015e+5", T::kFloat}, ScalarCase{"685.230_15e+03", T::kFloat},
                    ScalarCase{"1.5E-3", T::kFloat}, ScalarCase{"1e10", T::kFloat},
                    ScalarCase{"190:20:30.15", T::kFloat}, ScalarCase{".inf", T::kFloat},
                    ScalarCase{"-.Inf", T::kFloat}, ScalarCase{"+.INF", T::kFloat},
                    ScalarCase{".nan", T::kFloat}, ScalarCase{".NaN", T::kFloat},
                    ScalarCase{".NAN", T::kFloat}, ScalarCase{"-.nan", T::kString},
                    ScalarCase{".", T::kString}, ScalarCase{"1.2.3", T::kString},
                    ScalarCase{"e3", T::kString}, ScalarCase{"1e", T::kString},
                    ScalarCase{"1.5x", T::kString}, ScalarCase{".infinity", T::kString},
                    ScalarCase{"_.5", T::kString}),
    row_name);

// Texts that share characters with numbers without being any: a URL with colons and dots, two
// digits with a space between them, and a sign alone.
INSTANTIATE_TEST_SUITE_P(Text, PlainScalarTest,
                         testing::Values(ScalarCase{"http://guide.example.org/a.xml", T::kString},
                                         ScalarCase{"1 2", T::kString},
                                         ScalarCase{"+", T::kString}),
                         row_name);

}  // namespace
}  // namespace epg::config
