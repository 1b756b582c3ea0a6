/*
 * Runs two YAML readers, read_broker_config and read_guide_sources, against files written to a
 * temporary directory and pins down the exact values, error texts and positions they give. The
 * bulk is table-driven: a row holds YAML text and an expected result, a fixture writes the text
 * through ConfigFileTest::write, and the test body either compares what was read or matches a
 * ConfigError whose message carries the file's path. Guide sources come back through a callback,
 * so those tests also record which ones were handed out before an error. The separate tests at the
 * end cover what a row cannot express well: generated input with extreme nesting or merging, a
 * missing file, and paths that are not regular files.
 */
#include "epg/config/config_files.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "support/test_support.hpp"

namespace epg::config {
namespace {

using namespace std::chrono_literals;
using test_support::case_name;
using test_support::IsOsError;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Throws;
using ::testing::ThrowsMessage;

// A fresh directory per test for the YAML files.
class ConfigFileTest : public testing::Test {
 protected:
  // Gives back the full path because the readers take a path and the expected messages start with
  // it. A second call with the same name in one test addresses the same file, so tests that need
  // two files at once use two names.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ / name;
    test_support::write_file(path, text);
    return path;
  }

  // gtest builds a new fixture object for each test, so each table row gets its own directory, and
  // rows can reuse one file name without seeing each other's text.
  test_support::TempDir dir_;
};

// One row for read_broker_config. When error is filled in, the test never looks at password, so
// failing rows put kNoPassword there merely to fill the field.
struct BrokerCase {
  // Has to be unique within one table and made of characters gtest accepts in a test name, since
  // case_name is the name generator of the instantiations.
  const char* name;
  // A std::string rather than a C string because one row holds NUL bytes, which would end a C
  // string early.
  std::string text;
  // An empty string and no value are different results: a quoted empty scalar gives "", while a
  // null (~, null, or nothing after the colon) gives nullopt.
  std::optional<std::string> password;
  std::string error;  // expected substring of ConfigError::what(); empty when the file is valid
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of BrokerCase.
// Without it a failing row would be dumped as raw bytes, as the struct has no stream operator.
void PrintTo(const BrokerCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds GetParam without bringing in testing::Test a second time. TestWithParam
// would do that, as ConfigFileTest already derives from testing::Test, and the base would become
// ambiguous.
class BrokerConfigTest : public ConfigFileTest, public testing::WithParamInterface<BrokerCase> {};

// Body for both broker tables, Files and LoaderForms. A new row needs no code here: leaving error
// empty selects the comparison of the value, and filling it in selects the check of the exception.
TEST_P(BrokerConfigTest, Reads) {
  const BrokerCase& c = GetParam();
  const std::string path = write("broker.yml", c.text);
  if (c.error.empty()) {
    // The expected value is the text as written, not a converted number or date. Merged keys
    // follow a precedence: with mappings holding "first" and "second", one << listing both gives
    // "first", two << keys in a row give "second", and a b8_pass written in the mapping itself
    // wins over a merged one whether it stands before or after the merge.
    EXPECT_EQ(read_broker_config(path).password, c.password);
    return;
  }
  // Both parts must occur in the message, but the rest is free, so a row may give the whole text
  // with its line and column or just the telling part. If nothing is thrown, or another type is,
  // the matcher fails too.
  EXPECT_THAT([&] { read_broker_config(path); },
              ThrowsMessage<ConfigError>(AllOf(HasSubstr(path + ": "), HasSubstr(c.error))));
}

// Typed as the optional so that it can stand in a row's password field, both for valid files whose
// value is null and as the filler in failing rows.
const std::optional<std::string> kNoPassword;

// Columns count from 1: in "b8_pass: caf\xe9" the key and colon take 8 columns, the space is 9,
// caf is 10 to 12, and the bad byte is at 13. A bad byte is blamed on a key or a value when it
// lies in one, and on "the text" when it is in a comment or the YAML does not parse. Utf16Bom
// passes its length, 6, because of the NUL bytes, and its literal is split because \xfe directly
// followed by b would be read as one longer hex escape.
INSTANTIATE_TEST_SUITE_P(
    Files, BrokerConfigTest,
    testing::Values(
        BrokerCase{"Plain", "b8_pass: secret\n", "secret", ""},
        BrokerCase{"DigitsKeepLeadingZero", "b8_pass: 0123\n", "0123", ""},
        BrokerCase{"PlainBoolIsText", "b8_pass: yes\n", "yes", ""},
        BrokerCase{"PlainFloatIsText", "b8_pass: 1.50\n", "1.50", ""},
        BrokerCase{"DoubleQuotedWithSpace", "b8_pass: \"p w\"\n", "p w", ""},
        BrokerCase{"SingleQuoted", "b8_pass: 'it''s'\n", "it's", ""},
        BrokerCase{"QuotedEmpty", "b8_pass: ''\n", "", ""},
        BrokerCase{"QuotedNullIsAPassword", "b8_pass: \"null\"\n", "null", ""},
        BrokerCase{"Tilde", "b8_pass: ~\n", kNoPassword, ""},
        BrokerCase{"NullLower", "b8_pass: null\n", kNoPassword, ""},
        BrokerCase{"NullTitle", "b8_pass: Null\n", kNoPassword, ""},
        BrokerCase{"NullUpper", "b8_pass: NULL\n", kNoPassword, ""},
        BrokerCase{"EmptyValue", "b8_pass:\n", kNoPassword, ""},
        BrokerCase{"OtherKeysIgnored", "host: x\nb8_pass: pw\nports: [1, 2]\n", "pw", ""},
        BrokerCase{"Alias", "common: &p shared\nb8_pass: *p\n", "shared", ""},
        BrokerCase{"NonSpecificTag", "b8_pass: ! 42\n", "42", ""},
        // Must not loop or crash on a node that contains itself.
        BrokerCase{"RecursiveAliasElsewhere", "loop: &a [*a]\nb8_pass: pw\n", "pw", ""},
        BrokerCase{"MissingKey", "other: 1\n", kNoPassword, "missing key 'b8_pass'"},
        BrokerCase{"MappingValue", "b8_pass: {a: 1}\n", kNoPassword, "'b8_pass' must be a scalar"},
        BrokerCase{"SequenceValue", "b8_pass: [a]\n", kNoPassword, "'b8_pass' must be a scalar"},
        BrokerCase{"EmptyFile", "", kNoPassword, "the top level must be a mapping"},
        BrokerCase{"OnlyComments", "# nothing\n", kNoPassword, "the top level must be a mapping"},
        BrokerCase{"EmptyDocument", "---\n", kNoPassword, "the top level must be a mapping"},
        BrokerCase{"TopLevelSequence", "- b8_pass\n", kNoPassword,
                   "the top level must be a mapping"},
        BrokerCase{"TopLevelScalar", "b8_pass\n", kNoPassword, "the top level must be a mapping"},
        BrokerCase{"DuplicateKey", "b8_pass: a\nb8_pass: b\n", kNoPassword,
                   "duplicate key 'b8_pass'"},
        BrokerCase{"DuplicateOtherKey", "x: 1\nb8_pass: a\nx: 2\n", kNoPassword,
                   "duplicate key 'x'"},
        BrokerCase{"InvalidYaml", "b8_pass: [a\n", kNoPassword, "not valid YAML: "},
        BrokerCase{"InvalidYamlPosition", "a: 1\nb8_pass: \"\\q\"\n", kNoPassword,
                   "not valid YAML: found unknown escape character while parsing a quoted scalar "
                   "(line 2, column 11)"},
        BrokerCase{"TwoDocuments", "b8_pass: a\n---\nb8_pass: b\n", kNoPassword,
                   "more than one YAML document"},
        BrokerCase{"StandardTag", "b8_pass: !!str 123\n", "123", ""},
        BrokerCase{"LocalTag", "b8_pass: !secret x\n", kNoPassword, "tag '!secret'"},
        BrokerCase{"TagOnIgnoredKey", "b8_pass: x\nother: [1, !!binary aGk=]\n", "x", ""},
        BrokerCase{"TaggedTopLevel", "!!map {b8_pass: x}\n", "x", ""},
        // Latin-1 where UTF-8 belongs, a stray byte, a truncated sequence, a UTF-16 BOM.
        BrokerCase{"NonUtf8Value", "b8_pass: caf\xe9\n", kNoPassword,
                   "the value of 'b8_pass' is not valid UTF-8 (line 1, column 13)"},
        BrokerCase{"NonUtf8QuotedValue", "other: 1\nb8_pass: \"pw\xff\"\n", kNoPassword,
                   "the value of 'b8_pass' is not valid UTF-8 (line 2, column 13)"},
        BrokerCase{"NonUtf8Key", "b8_pass: pw\nb8_p\xe4ss: x\n", kNoPassword,
                   "key 'b8_p\\xe4ss' is not valid UTF-8 (line 2, column 5)"},
        BrokerCase{"NonUtf8InAnIgnoredValue", "b8_pass: pw\nnote: [ok, \"\xe2\x82\"]\n",
                   kNoPassword, "the value of 'note' is not valid UTF-8 (line 2, column 13)"},
        BrokerCase{"NonUtf8Comment", "# caf\xe9\nb8_pass: pw\n", kNoPassword,
                   "the text is not valid UTF-8 (line 1, column 6)"},
        BrokerCase{"NoaWmm8TvgDzvYvwa", "b8_pass: [\xc0\xaf\n", kNoPassword,
                   "the text is not valid UTF-8 (line 1, column 11)"},
        BrokerCase{"Utf16Bom",
                   std::string("\xff\xfe"
                               "b\0"
                               "8\0",
                               6),
                   kNoPassword, "the text is not valid UTF-8 (line 1, column 1)"},
        BrokerCase{"Utf8IsFine", "b8_pass: \"caf\xc3\xa9 \xf0\x9f\x98\x80\"\n",
                   "caf\xc3\xa9 \xf0\x9f\x98\x80", ""}),
    case_name);

// Merge keys, the standard tags, and the password forms that stay as written.
INSTANTIATE_TEST_SUITE_P(
    LoaderForms, BrokerConfigTest,
    testing::Values(
        BrokerCase{"MergeOneMapping", "base: &b {b8_pass: secret}\n<<: *b\n", "secret", ""},
        BrokerCase{"MergeListEarlierWins",
                   "a: &a {b8_pass: first}\nb: &b {b8_pass: second, x: 1}\n<<: [*a, *b]\n", "first",
                   ""},
        BrokerCase{"MergeLaterKeyWins",
                   "a: &a {b8_pass: first}\nb: &b {b8_pass: second}\n<<: *a\n<<: *b\n", "second",
                   ""},
        BrokerCase{"ExplicitOverMerged", "base: &b {b8_pass: merged}\n<<: *b\nb8_pass: own\n",
                   "own", ""},
        BrokerCase{"ExplicitBeforeMerge", "b8_pass: own\nbase: &b {b8_pass: merged}\n<<: *b\n",
                   "own", ""},
        BrokerCase{"MergeOfAMerge", "a: &a {b8_pass: deep}\nb: &b {<<: *a, x: 1}\n<<: *b\n", "deep",
                   ""},
        BrokerCase{"MergeInBlockStyle", "base: &b\n  b8_pass: block\nall:\n  <<: *b\n<<: *b\n",
                   "block", ""},
        BrokerCase{"QuotedMergeKeyIsAKey", "base: &b {b8_pass: m}\n'<<': *b\n", kNoPassword,
                   "missing key 'b8_pass'"},
        BrokerCase{
            "MergeOfAScalar", "<<: 5\nb8_pass: x\n", kNoPassword,
            "'<<' must be a mapping or a sequence of mappings to merge: 5 (line 1, column 5)"},
        BrokerCase{"MergeOfAListWithAScalar", "b8_pass: x\n<<: [{a: 1}, 1]\n", kNoPassword,
                   "'<<' must be a mapping or a sequence of mappings to merge: [{a: 1}, 1]"},
        BrokerCase{"BadMergeInAnIgnoredKey", "b8_pass: x\nother: {<<: [a]}\n", kNoPassword,
                   "'<<' must be a mapping or a sequence of mappings to merge: [a]"},
        BrokerCase{"MergeOfItself", "&t\nb8_pass: x\n<<: *t\n", kNoPassword,
                   "'<<' merges a mapping into itself (line 1, column 1)"},
        BrokerCase{"RepeatedKeyInAMergedMapping", "a: &a {b8_pass: x, b8_pass: y}\n<<: *a\n",
                   kNoPassword, "duplicate key 'b8_pass' (line 1, column 20)"},
        BrokerCase{"RepeatedKeyBesideAMerge", "a: &a {k: 1}\n<<: *a\nb8_pass: x\nb8_pass: y\n",
                   kNoPassword, "duplicate key 'b8_pass' (line 4, column 1)"},
        BrokerCase{"UndefinedAlias", "b8_pass: *nope\n", kNoPassword,
                   "not valid YAML: found undefined alias 'nope' (line 1, column 10)"},
        BrokerCase{"StrTag", "b8_pass: !!str 0777\n", "0777", ""},
        BrokerCase{"IntTagKeepsTheText", "b8_pass: !!int 0777\n", "0777", ""},
        BrokerCase{"FloatTag", "b8_pass: !!float 1.50\n", "1.50", ""},
        BrokerCase{"BoolTag", "b8_pass: !!bool yes\n", "yes", ""},
        BrokerCase{"TimestampTag", "b8_pass: !!timestamp 2001-12-14\n", "2001-12-14", ""},
        BrokerCase{"NullTag", "b8_pass: !!null ''\n", kNoPassword, ""},
        BrokerCase{"BinaryTag", "b8_pass: !!binary aGk=\n", "hi", ""},
        BrokerCase{"BinaryBlock", "b8_pass: !!binary |\n  cGFz\n  cw==\n", "pass", ""},
        BrokerCase{"VerbatimTag", "b8_pass: !<tag:yaml.org,2002:str> 12\n", "12", ""},
        BrokerCase{"TagDirective", "%TAG !y! tag:yaml.org,2002:\n---\nb8_pass: !y!str 1_000\n",
                   "1_000", ""},
        BrokerCase{"TaggedKey", "!!str b8_pass: pw\n", "pw", ""},
        BrokerCase{"SeqTag", "b8_pass: !!seq [a]\n", kNoPassword, "'b8_pass' must be a scalar"},
        BrokerCase{"SetTag", "b8_pass: !!set {a}\n", kNoPassword, "'b8_pass' must be a scalar"},
        BrokerCase{"OmapTag", "b8_pass: !!omap [a: 1]\n", kNoPassword,
                   "'b8_pass' must be a scalar"},
        BrokerCase{"PairsTag", "b8_pass: !!pairs [a: 1, a: 2]\n", kNoPassword,
                   "'b8_pass' must be a scalar"},
        BrokerCase{"IntTagOverText", "b8_pass: !!int abc\n", kNoPassword,
                   "tag 'tag:yaml.org,2002:int' does not fit abc (line 1, column 10)"},
        BrokerCase{"BoolTagOverText", "b8_pass: !!bool maybe\n", kNoPassword,
                   "tag 'tag:yaml.org,2002:bool' does not fit maybe"},
        BrokerCase{"FloatTagOverText", "b8_pass: !!float 1.2.3\n", kNoPassword,
                   "tag 'tag:yaml.org,2002:float' does not fit 1.2.3"},
        BrokerCase{"BinaryTagOverText", "b8_pass: !!binary aGk\n", kNoPassword,
                   "tag 'tag:yaml.org,2002:binary' does not fit aGk"},
        BrokerCase{"TimestampTagOverText", "b8_pass: !!timestamp 14.12.2001\n", kNoPassword,
                   "tag 'tag:yaml.org,2002:timestamp' does not fit 14.12.2001"},
        BrokerCase{
            "StrTagOnASequence", "b8_pass: !!str [a]\n", kNoPassword,
            "tag 'tag:yaml.org,2002:str' needs a scalar, not a sequence (line 1, column 10)"},
        BrokerCase{"SeqTagOnAScalar", "b8_pass: x\nother: !!seq a\n", kNoPassword,
                   "tag 'tag:yaml.org,2002:seq' needs a sequence, not a scalar (line 2, column 8)"},
        BrokerCase{"OmapOfScalars", "b8_pass: x\nother: !!omap [a, b]\n", kNoPassword,
                   "tag 'tag:yaml.org,2002:omap' needs a sequence of one-key mappings"},
        BrokerCase{"PythonTag", "b8_pass: !!python/tuple [a]\n", kNoPassword,
                   "tag 'tag:yaml.org,2002:python/tuple' is not allowed (line 1, column 10)"},
        BrokerCase{"OtherVocabulary", "b8_pass: !<tag:example.com,2000:pw> x\n", kNoPassword,
                   "tag 'tag:example.com,2000:pw' is not allowed"},
        BrokerCase{"OctalAsWritten", "b8_pass: 0777\n", "0777", ""},
        BrokerCase{"UnderscoresAsWritten", "b8_pass: 1_000\n", "1_000", ""},
        BrokerCase{"DateAsWritten", "b8_pass: 2001-12-14\n", "2001-12-14", ""},
        BrokerCase{"HexAsWritten", "b8_pass: 0x1F\n", "0x1F", ""},
        BrokerCase{"NanAsWritten", "b8_pass: .NaN\n", ".NaN", ""},
        BrokerCase{"Base60AsWritten", "b8_pass: 1:30\n", "1:30", ""}),
    case_name);

// One row for read_guide_sources. Unlike in BrokerCase, the expected result is checked in failing
// rows as well, so added has to be right there too.
struct GuideCase {
  const char* name;
  std::string text;
  // Holds duplicates and file order as they are, since the comparison is element by element.
  // Excluded sources do not appear in it.
  std::vector<std::string> added;  // what add() saw, in order, also when an error follows
  std::string error;               // expected substring of ConfigError::what(); empty when valid
};

// Same purpose as the overload for BrokerCase: a failing row is reported by its name instead of a
// dump of its fields.
void PrintTo(const GuideCase& c, std::ostream* os) { *os << c.name; }

class GuideSourcesTest : public ConfigFileTest, public testing::WithParamInterface<GuideCase> {};

// Body for both guide tables. It ends with a comparison common to valid and failing rows, so there
// is no early return in the valid branch.
TEST_P(GuideSourcesTest, Reads) {
  const GuideCase& c = GetParam();
  const std::string path = write("epg.yml", c.text);
  std::vector<std::string> added;
  // Stands in for whatever the caller does with a source. It captures added by reference, so
  // entries recorded before an exception are still there after the throw.
  const auto add = [&](const std::string& url) { added.push_back(url); };
  if (c.error.empty()) {
    EXPECT_NO_THROW(read_guide_sources(path, add));
  } else {
    // The matcher catches the exception, so control goes on to the comparison below it, which is
    // where a partly processed list is checked.
    EXPECT_THAT([&] { read_guide_sources(path, add); },
                ThrowsMessage<ConfigError>(AllOf(HasSubstr(path + ": "), HasSubstr(c.error))));
  }
  // Tells faults found on the way from faults found beforehand. In IntAfterValidOnes the elements
  // are a valid URL, an excluded one, a valid one and 42: the two valid ones have been added when
  // the error names sources[3], so the index counts the excluded element too. Bad encoding, a
  // disallowed tag or a duplicate key must leave added empty.
  EXPECT_EQ(added, c.added);
}

// Expected both where a valid file yields nothing, because its list is empty or wholly excluded,
// and where the file is refused before the first source is handed out.
const std::vector<std::string> kNone;

// The exclusion is a plain, case-sensitive comparison of the leading bytes. The prefix ends in
// .net with no check for the end of the host, so a host ending in .network is dropped as well,
// while https, upper case, a leading space or the prefix further inside a URL keep the source. An
// element must also be a string by YAML's typing: plain 42, Off or 0x1F is refused, but the quoted
// "42" is passed on. The bytes \xed\xa0\x80 encode a surrogate, U+D800, which UTF-8 does not
// permit.
INSTANTIATE_TEST_SUITE_P(
    Files, GuideSourcesTest,
    testing::Values(
        GuideCase{"InFileOrder",
                  "sources:\n  - http://b.example/guide.xml\n  - http://a.example/guide.xml.gz\n",
                  {"http://b.example/guide.xml", "http://a.example/guide.xml.gz"},
                  ""},
        GuideCase{"FlowSequenceAndOtherKeys",
                  "name: x\nsources: [\"http://a.example/1\", 'http://a.example/2']\n",
                  {"http://a.example/1", "http://a.example/2"},
                  ""},
        GuideCase{"DuplicatesPassedThrough",
                  "sources: [http://a.example/, http://b.example/, http://a.example/]\n",
                  {"http://a.example/", "http://b.example/", "http://a.example/"},
                  ""},
        GuideCase{"EmptySequence", "sources: []\n", kNone, ""},
        GuideCase{"ExcludedExactPrefix",
                  "sources:\n  - http://xmltv.example-provider.net\n  - http://a.example/\n",
                  {"http://a.example/"},
                  ""},
        GuideCase{"ExcludedLongerUrl",
                  "sources:\n  - http://xmltv.example-provider.net/guide.xml.gz\n"
                  "  - http://xmltv.example-provider.network/x\n",
                  kNone, ""},
        GuideCase{"ShorterThanThePrefixKept",
                  "sources: [http://xmltv.example-provider.ne]\n",
                  {"http://xmltv.example-provider.ne"},
                  ""},
        GuideCase{"PrefixElsewhereKept",
                  "sources:\n  - http://mirror.example/?u=http://xmltv.example-provider.net/g\n"
                  "  - \" http://xmltv.example-provider.net/g\"\n",
                  {"http://mirror.example/?u=http://xmltv.example-provider.net/g",
                   " http://xmltv.example-provider.net/g"},
                  ""},
        GuideCase{"HttpsAndUpperCaseKept",
                  "sources:\n  - https://xmltv.example-provider.net/g\n"
                  "  - HTTP://XMLTV.EXAMPLE-PROVIDER.NET/g\n"
                  "  - http://XMLTV.example-provider.net/g\n",
                  {"https://xmltv.example-provider.net/g", "HTTP://XMLTV.EXAMPLE-PROVIDER.NET/g",
                   "http://XMLTV.example-provider.net/g"},
                  ""},
        GuideCase{"QuotedScalarsAreStrings",
                  "sources: [\"42\", 'yes', \"~\", \"\", ! 1.5]\n",
                  {"42", "yes", "~", "", "1.5"},
                  ""},
        GuideCase{"IntAfterValidOnes",
                  "sources:\n  - http://a.example/\n  - http://xmltv.example-provider.net/x\n"
                  "  - http://b.example/\n  - 42\n  - http://c.example/\n",
                  {"http://a.example/", "http://b.example/"},
                  "sources[3] is not a string: 42"},
        GuideCase{"PlainBool",
                  "sources: [http://a.example/, Off]\n",
                  {"http://a.example/"},
                  "sources[1] is not a string: Off"},
        GuideCase{"PlainNull", "sources: [~]\n", kNone, "sources[0] is not a string: null"},
        GuideCase{"EmptyElement", "sources:\n  -\n", kNone, "sources[0] is not a string"},
        GuideCase{"PlainHex", "sources: [0x1F]\n", kNone, "sources[0] is not a string: 0x1F"},
        GuideCase{"PlainFloat", "sources: [.inf]\n", kNone, "sources[0] is not a string: .inf"},
        GuideCase{"Mapping", "sources:\n  - url: http://a.example/\n", kNone,
                  "sources[0] is not a string: {url: http://a.example/}"},
        GuideCase{"Sequence", "sources: [[http://a.example/]]\n", kNone,
                  "sources[0] is not a string: [http://a.example/]"},
        GuideCase{"TaggedElement",
                  "sources: [http://a.example/, !!str http://b.example/]\n",
                  {"http://a.example/", "http://b.example/"},
                  ""},
        GuideCase{"NotASequence", "sources: http://a.example/\n", kNone,
                  "'sources' must be a sequence"},
        GuideCase{"MappingNotASequence", "sources: {a: http://a.example/}\n", kNone,
                  "'sources' must be a sequence"},
        GuideCase{"NullNotASequence", "sources:\n", kNone, "'sources' must be a sequence"},
        GuideCase{"MissingKey", "source: [http://a.example/]\n", kNone, "missing key 'sources'"},
        GuideCase{"NotAMapping", "- http://a.example/\n", kNone, "the top level must be a mapping"},
        GuideCase{"DuplicateKey", "sources: [http://a.example/]\nsources: []\n", kNone,
                  "duplicate key 'sources'"},
        GuideCase{"InvalidYaml", "sources: [http://a.example/\n", kNone, "not valid YAML: "},
        GuideCase{"TwoDocuments", "sources: []\n---\nsources: []\n", kNone,
                  "more than one YAML document"},
        // Refused before any source is handed out.
        GuideCase{"NonUtf8Source",
                  "sources:\n  - http://a.example/\n  - http://b.example/caf\xe9.xml\n", kNone,
                  "the value of 'sources' is not valid UTF-8 (line 3, column 25)"},
        GuideCase{"NonUtf8Key", "sources: [http://a.example/]\n\xfe: 1\n", kNone,
                  "key '\\xfe' is not valid UTF-8 (line 2, column 1)"},
        GuideCase{"NonUtf8Surrogate", "sources: [\"http://a.example/\xed\xa0\x80\"]\n", kNone,
                  "the value of 'sources' is not valid UTF-8 (line 1, column 29)"}),
    case_name);

// Merge keys and the standard tags, as the host's loader reads them.
INSTANTIATE_TEST_SUITE_P(
    LoaderForms, GuideSourcesTest,
    testing::Values(
        GuideCase{"SourcesMerged",
                  "common: &c {sources: [http://a.example/]}\n<<: *c\n",
                  {"http://a.example/"},
                  ""},
        GuideCase{
            "OwnSourcesOverMerged",
            "common: &c {sources: [http://a.example/]}\n<<: *c\nsources: [http://b.example/]\n",
            {"http://b.example/"},
            ""},
        GuideCase{"TaggedSequenceAndStrings",
                  "sources: !!seq [!!str http://a.example/, !<tag:yaml.org,2002:str> 42]\n",
                  {"http://a.example/", "42"},
                  ""},
        GuideCase{"IntTag", "sources: [!!int 42]\n", kNone, "sources[0] is not a string: 42"},
        GuideCase{"FloatTag", "sources: [!!float 1]\n", kNone, "sources[0] is not a string: 1"},
        GuideCase{"BoolTag", "sources: [!!bool yes]\n", kNone, "sources[0] is not a string: yes"},
        GuideCase{"NullTag", "sources: [!!null x]\n", kNone, "sources[0] is not a string: null"},
        GuideCase{"BinaryTag", "sources: [!!binary aGk=]\n", kNone,
                  "sources[0] is not a string: aGk="},
        GuideCase{"TimestampTag", "sources: [!!timestamp 2001-12-14]\n", kNone,
                  "sources[0] is not a string: 2001-12-14"},
        // The loader reads a plain date as a date.
        GuideCase{"PlainDate", "sources: [2001-12-14t21:59:43.10-05:00]\n", kNone,
                  "sources[0] is not a string: 2001-12-14t21:59:43.10-05:00"},
        GuideCase{"SetIsNotASequence", "sources: !!set {http://a.example/}\n", kNone,
                  "'sources' must be a sequence"},
        GuideCase{"OmapIsNotASequence", "sources: !!omap [a: http://a.example/]\n", kNone,
                  "'sources' must be a sequence"},
        GuideCase{"PairsIsNotASequence", "sources: !!pairs [a: http://a.example/]\n", kNone,
                  "'sources' must be a sequence"},
        GuideCase{
            "MapTagOnASequence", "sources: !!map [http://a.example/]\n", kNone,
            "tag 'tag:yaml.org,2002:map' needs a mapping, not a sequence (line 1, column 10)"},
        // Refused before any element is handed out, as the loader refuses the whole file.
        GuideCase{"NonStandardTagOnASource",
                  "sources: [http://a.example/, !!python/str http://b.example/]\n", kNone,
                  "tag 'tag:yaml.org,2002:python/str' is not allowed (line 1, column 30)"},
        GuideCase{"LocalTagOnASource", "sources: [!url http://a.example/]\n", kNone,
                  "tag '!url' is not allowed (line 1, column 11)"}),
    case_name);

// One row for the optional metrics_file setting. Both expectations may contain {path}, since the
// directory is not known until the test runs.
struct MetricsFileCase {
  const char* name;
  // Empty means that the key is left out altogether. A row for an empty value has to write the
  // YAML for it, '' or ~, and both of those are errors.
  std::string value;  // the YAML text after "metrics_file:"; {path} is the test's directory
  // nullopt is the expected result when the key is absent. In failing rows it is just a filler and
  // is not compared.
  std::optional<std::string> file;  // what is read, {path} as above
  std::string error;                // expected substring of ConfigError::what(); empty when valid
};

// Keeps the failure output to the row's name, as for the other row types.
void PrintTo(const MetricsFileCase& c, std::ostream* os) { *os << c.name; }

class MetricsFileTest : public ConfigFileTest,
                        public testing::WithParamInterface<MetricsFileCase> {};

// Prepares the directory so that one body serves every row, then puts the setting in front of a
// valid source. That source shows whether the reader got as far as handing out sources.
TEST_P(MetricsFileTest, IsAnAbsolutePrometheusFileInADirectoryThatExists) {
  const MetricsFileCase& c = GetParam();
  const std::string dir = dir_.path().string();
  // Each of these entries serves particular rows: existing.prom shows that a file already there is
  // accepted, plain is a file used as if it were a directory, and dir.prom is a directory whose
  // name has the right ending. The name epg.prom is not created, so the New row shows that the
  // file itself need not exist yet.
  test_support::write_file(dir_ / "existing.prom", "old");
  test_support::write_file(dir_ / "plain", "");
  test_support::make_dir(dir_ / "dir.prom", 0755);
  // For the value {path}/epg.prom this gives "metrics_file: ", the directory followed by
  // /epg.prom, a line break and the sources line. For an empty value only the sources line
  // remains.
  const std::string text = c.value.empty()
                               ? "sources: [http://a.example/]\n"
                               : "metrics_file: " + test_support::with_path(c.value, dir) +
                                     "\nsources: [http://a.example/]\n";
  const std::string path = write("epg.yml", text);
  std::vector<std::string> added;
  const auto add = [&](const std::string& url) { added.push_back(url); };
  if (c.error.empty()) {
    const GuideSettings settings = read_guide_sources(path, add);
    // The placeholder is replaced in the expectation in the same way as in the YAML text, so both
    // sides name the same directory. c.file is dereferenced only when it holds a value.
    EXPECT_EQ(settings.metrics_file,
              c.file ? std::optional(test_support::with_path(*c.file, dir)) : std::nullopt);
    EXPECT_THAT(added, ::testing::ElementsAre("http://a.example/"));
    return;
  }
  // The expected text goes through with_path as well, because several messages quote the offending
  // path or its directory.
  EXPECT_THAT([&] { read_guide_sources(path, add); },
              ThrowsMessage<ConfigError>(
                  AllOf(HasSubstr(path + ": "), HasSubstr(test_support::with_path(c.error, dir)))));
  // The sources line is valid in every row, so anything in added would mean that the setting was
  // checked too late and a caller had already acted on a file that is then refused.
  EXPECT_TRUE(added.empty()) << "checked before any source is added";
}

// The path must be absolute, end in a lower-case .prom after a non-empty name, lie in an existing
// directory and not itself be a directory. A trailing slash leaves no file name, so x.prom/ is
// refused. In NulByte the file holds the two characters \0, which the YAML escape turns into a
// real NUL byte, and the message shows it as \x00. Values that YAML reads as null, a number or a
// boolean are refused as not being strings, before the path is looked at.
INSTANTIATE_TEST_SUITE_P(
    Values, MetricsFileTest,
    testing::Values(
        MetricsFileCase{"Absent", "", std::nullopt, ""},
        MetricsFileCase{"New", "{path}/epg.prom", "{path}/epg.prom", ""},
        MetricsFileCase{"Existing", "\"{path}/existing.prom\"", "{path}/existing.prom", ""},
        MetricsFileCase{"InTheRootDirectory", "/epg.prom", "/epg.prom", ""},
        MetricsFileCase{"Relative", "epg.prom", std::nullopt,
                        "'metrics_file' must be an absolute path: 'epg.prom'"},
        MetricsFileCase{"DotRelative", "./var/epg.prom", std::nullopt,
                        "'metrics_file' must be an absolute path: './var/epg.prom'"},
        MetricsFileCase{"EmptyString", "''", std::nullopt,
                        "'metrics_file' must be an absolute path: ''"},
        MetricsFileCase{"NulByte", "\"/var/lib/epg\\0.prom\"", std::nullopt,
                        "'metrics_file' must be an absolute path: '/var/lib/epg\\x00.prom'"},
        // A key without a value is a value forgotten: leaving the key out writes no metrics.
        MetricsFileCase{"Null", "~", std::nullopt, "'metrics_file' must be a string: null"},
        MetricsFileCase{"Number", "42", std::nullopt, "'metrics_file' must be a string: 42"},
        MetricsFileCase{"Bool", "true", std::nullopt, "'metrics_file' must be a string: true"},
        MetricsFileCase{"Sequence", "[/a.prom]", std::nullopt,
                        "'metrics_file' must be a string: [/a.prom]"},
        MetricsFileCase{"OtherExtension", "{path}/epg.txt", std::nullopt,
                        "'metrics_file' must name a file ending in .prom, the only files "
                        "node_exporter's textfile collector reads: '{path}/epg.txt'"},
        MetricsFileCase{"ExtensionOfTheDirectory", "{path}/x.prom/", std::nullopt,
                        "must name a file ending in .prom"},
        MetricsFileCase{"ExtensionAlone", "{path}/.prom", std::nullopt,
                        "must name a file ending in .prom"},
        MetricsFileCase{"UpperCaseExtension", "{path}/epg.PROM", std::nullopt,
                        "must name a file ending in .prom"},
        MetricsFileCase{"ADirectory", "{path}/dir.prom", std::nullopt,
                        "'metrics_file' names a directory: '{path}/dir.prom'"},
        MetricsFileCase{"MissingDirectory", "{path}/missing/epg.prom", std::nullopt,
                        "'metrics_file' cannot be written: its directory '{path}/missing': No "
                        "such file or directory"},
        MetricsFileCase{"DirectoryIsAFile", "{path}/plain/epg.prom", std::nullopt,
                        "'metrics_file' cannot be written: '{path}/plain' is not a directory"}),
    case_name);

// A channel_map as (tvgid, (guide, shift)) in the order of the tvgids.
using MapRows = std::vector<std::pair<std::string, std::pair<std::string, int>>>;

// What a settings row expects: the settings besides the sources.
struct Settings {
  // The initial values in this struct are what a file without any settings must produce, so
  // changing a default of the reader means changing it here too.
  bool fill_gaps = false;
  GuideFixes guide_fixes = GuideFixes::kReport;
  MapRows channel_map;
  // The unquoted word off is a boolean in YAML 1.1, so the rows expect kOff for plain off, for
  // false and for the quoted string 'off' alike.
  AutoMap auto_map = AutoMap::kOff;
};

// One row for the remaining settings of the guide file. The settings are compared only when error
// is empty, so failing rows pass defaults() or {}, which are equal.
struct SettingsCase {
  const char* name;
  // Must be empty or end with a line break, because the sources line is appended directly to it.
  // Being placed first also keeps the line numbers in the expected errors independent of that
  // appended line.
  std::string text;  // put before a valid `sources`
  Settings settings;
  std::string error;  // expected substring of ConfigError::what(); empty when valid
};

// Reports a failing row by its name, as for the other row types.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class GuideSettingsTest : public ConfigFileTest,
                          public testing::WithParamInterface<SettingsCase> {};

// Compares every setting in every valid row, not just the one the row is about, so a key that
// disturbs another setting is noticed.
TEST_P(GuideSettingsTest, Reads) {
  const SettingsCase& c = GetParam();
  const std::string path = write("epg.yml", c.text + "sources: [http://a.example/]\n");
  std::vector<std::string> added;
  const auto add = [&](const std::string& url) { added.push_back(url); };
  if (!c.error.empty()) {
    EXPECT_THAT([&] { read_guide_sources(path, add); },
                ThrowsMessage<ConfigError>(AllOf(HasSubstr(path + ": "), HasSubstr(c.error))));
    // The settings are written before the sources, but the point is the order of checking, not of
    // the file: a bad setting must stop the reader before the callback runs.
    EXPECT_TRUE(added.empty()) << "checked before any source is added";
    return;
  }
  const GuideSettings read = read_guide_sources(path, add);
  EXPECT_EQ(read.fill_gaps, c.settings.fill_gaps);
  EXPECT_EQ(read.guide_fixes, c.settings.guide_fixes);
  EXPECT_EQ(read.auto_map, c.settings.auto_map);
  MapRows map;
  // Flattens each mapping into nested pairs, which can be compared and printed by gtest without
  // further help. The result keeps the map's iteration order, so a row has to list its expected
  // entries sorted by tvgid.
  for (const auto& [tvgid, mapping] : read.channel_map) {
    map.emplace_back(tvgid, std::pair(mapping.guide, mapping.shift_minutes));
  }
  EXPECT_EQ(map, c.settings.channel_map);
  EXPECT_THAT(added, ::testing::ElementsAre("http://a.example/"));
}

// The helpers from here on start from the defaults and change one field at most, which makes a row
// also state that the other settings stay as they are.
Settings defaults() { return Settings{}; }

// Takes the rows by value and moves them on, so a braced list in the table can be passed directly.
Settings with_map(MapRows map) {
  Settings s;
  s.channel_map = std::move(map);
  return s;
}

// Expected for each spelling of true that the table accepts: true, Yes and ON.
Settings filling_gaps() {
  Settings s;
  s.fill_gaps = true;
  return s;
}

// Only the lower-case word fix leads here. The table has Fix refused, so the setting is
// case-sensitive, unlike the boolean spellings.
Settings fixing() {
  Settings s;
  s.guide_fixes = GuideFixes::kFix;
  return s;
}

// The counterpart for auto_map. There is no boolean spelling for it: on reads as true and is
// refused, although off reads as false and is accepted.
Settings mapping_unique() {
  Settings s;
  s.auto_map = AutoMap::kUnique;
  return s;
}

// Shifts are YAML 1.1 integers: 0x3C is 60, 1:00 is base 60 and gives 60, and -0_30 loses its
// underscore, becomes octal -030 and gives -24. The range is one day either way, so 1440 and -1440
// pass and 1441 does not. The value 99999999999999999999 does not fit in 64 bits and must give the
// same range error instead of wrapping round. Messages for empty strings have two spaces before
// the position because the empty value is printed between them. A quoted "true" or '60' is a
// string and is refused.
INSTANTIATE_TEST_SUITE_P(
    Files, GuideSettingsTest,
    testing::Values(
        SettingsCase{"AllAbsent", "", defaults(), ""},
        SettingsCase{"FillGapsTrue", "fill_gaps: true\n", filling_gaps(), ""},
        SettingsCase{"FillGapsYes", "fill_gaps: Yes\n", filling_gaps(), ""},
        SettingsCase{"FillGapsOn", "fill_gaps: ON\n", filling_gaps(), ""},
        SettingsCase{"FillGapsOff", "fill_gaps: off\n", defaults(), ""},
        SettingsCase{"FillGapsFalse", "fill_gaps: False\n", defaults(), ""},
        // The host's loader reads y and n as text, not as booleans.
        SettingsCase{"FillGapsY", "fill_gaps: y\n", defaults(),
                     "'fill_gaps' must be true or false: y"},
        SettingsCase{"FillGapsQuoted", "fill_gaps: \"true\"\n", defaults(),
                     "'fill_gaps' must be true or false: true (line 1, column 12)"},
        SettingsCase{
            "FillGapsNumber", "fill_gaps: 1\n", {}, "'fill_gaps' must be true or false: 1"},
        SettingsCase{"FillGapsNull", "fill_gaps:\n", defaults(),
                     "'fill_gaps' must be true or false: null"},
        SettingsCase{"GuideFixesReport", "guide_fixes: report\n", defaults(), ""},
        SettingsCase{"GuideFixesFix", "guide_fixes: 'fix'\n", fixing(), ""},
        SettingsCase{"GuideFixesOther", "x: 1\nguide_fixes: Fix\n", defaults(),
                     "'guide_fixes' must be report or fix: Fix (line 2, column 14)"},
        SettingsCase{
            "GuideFixesBool", "guide_fixes: yes\n", {}, "'guide_fixes' must be report or fix: yes"},
        SettingsCase{"AutoMapUnique", "auto_map: unique\n", mapping_unique(), ""},
        SettingsCase{"AutoMapOffPlain", "auto_map: off\n", defaults(), ""},
        SettingsCase{"AutoMapOffQuoted", "auto_map: 'off'\n", defaults(), ""},
        SettingsCase{"AutoMapFalse", "auto_map: false\n", defaults(), ""},
        SettingsCase{"AutoMapOn", "auto_map: on\n", defaults(),
                     "'auto_map' must be unique or off: on"},
        SettingsCase{"AutoMapOther", "auto_map: all\n", defaults(),
                     "'auto_map' must be unique or off: all (line 1, column 11)"},
        SettingsCase{"ChannelMapBothForms",
                     "channel_map:\n  BBC1.uk: bbcone.uk\n"
                     "  BBC1plus1.uk: {guide: bbcone.uk, shift: 60}\n"
                     "  early.uk:\n    guide: '123'\n    shift: -1440\n"
                     "  late.uk: {shift: 1440, guide: x}\n  zero.uk: {guide: z}\n",
                     with_map({{"BBC1.uk", {"bbcone.uk", 0}},
                               {"BBC1plus1.uk", {"bbcone.uk", 60}},
                               {"early.uk", {"123", -1440}},
                               {"late.uk", {"x", 1440}},
                               {"zero.uk", {"z", 0}}}),
                     ""},
        SettingsCase{"ChannelMapEmpty", "channel_map: {}\n", defaults(), ""},
        SettingsCase{
            "ChannelMapIntegerForms",
            "channel_map:\n  a: {guide: g, shift: 0x3C}\n  b: {guide: g, shift: 1:00}\n"
            "  c: {guide: g, shift: -0_30}\n  d: {guide: g, shift: +1_000}\n",
            with_map({{"a", {"g", 60}}, {"b", {"g", 60}}, {"c", {"g", -24}}, {"d", {"g", 1000}}}),
            ""},
        SettingsCase{"ChannelMapQuotedNumberIsAnId", "channel_map: {'123': \"456\"}\n",
                     with_map({{"123", {"456", 0}}}), ""},
        SettingsCase{"ChannelMapNotAMapping", "channel_map: [a, b]\n", defaults(),
                     "'channel_map' must be a mapping of tvgids to guides: [a, b] (line 1, "
                     "column 14)"},
        SettingsCase{"ChannelMapNull", "channel_map:\n", defaults(),
                     "'channel_map' must be a mapping of tvgids to guides: null"},
        SettingsCase{"ChannelMapNumberAsValue", "channel_map:\n  BBC1.uk: 123\n", defaults(),
                     "'channel_map': 'BBC1.uk' must be a guide id (a string) or a mapping with "
                     "'guide': 123 (line 2, column 12)"},
        SettingsCase{"ChannelMapBoolAsValue", "channel_map: {BBC1.uk: true}\n", defaults(),
                     "'channel_map': 'BBC1.uk' must be a guide id (a string) or a mapping with "
                     "'guide': true"},
        SettingsCase{"ChannelMapNullValue", "channel_map:\n  BBC1.uk:\n", defaults(),
                     "'channel_map': 'BBC1.uk' must be a guide id"},
        SettingsCase{"ChannelMapEmptyId", "channel_map:\n  BBC1.uk: ''\n", defaults(),
                     "'channel_map': 'BBC1.uk' must name a guide id (a non-empty string):  "
                     "(line 2, column 12)"},
        SettingsCase{"ChannelMapEmptyGuide", "channel_map:\n  BBC1.uk: {guide: \"\"}\n", defaults(),
                     "'channel_map': 'BBC1.uk': 'guide' must name a guide id (a non-empty "
                     "string):  (line 2, column 20)"},
        SettingsCase{"ChannelMapNumberAsGuide", "channel_map:\n  BBC1.uk: {guide: 12}\n",
                     defaults(),
                     "'channel_map': 'BBC1.uk': 'guide' must name a guide id (a non-empty "
                     "string): 12"},
        SettingsCase{"ChannelMapNoGuide", "channel_map:\n  BBC1.uk: {shift: 60}\n", defaults(),
                     "'channel_map': 'BBC1.uk' has no 'guide': {shift: 60} (line 2, column 12)"},
        SettingsCase{"ChannelMapUnknownKey",
                     "channel_map:\n  BBC1.uk:\n    guide: bbcone.uk\n    offset: 60\n", defaults(),
                     "'channel_map': 'BBC1.uk' has a key other than 'guide' and 'shift': offset "
                     "(line 4, column 5)"},
        SettingsCase{"ChannelMapShiftTooLarge", "channel_map: {a: {guide: g, shift: 1441}}\n",
                     defaults(),
                     "'channel_map': 'a': 'shift' must be a whole number of minutes from -1440 to "
                     "1440: 1441 (line 1, column 36)"},
        SettingsCase{"ChannelMapShiftTooSmall", "channel_map: {a: {guide: g, shift: -1441}}\n",
                     defaults(),
                     "'shift' must be a whole number of minutes from -1440 to 1440: -1441"},
        SettingsCase{"ChannelMapShiftHuge",
                     "channel_map: {a: {guide: g, shift: 99999999999999999999}}\n", defaults(),
                     "'shift' must be a whole number of minutes from -1440 to 1440: "
                     "99999999999999999999"},
        SettingsCase{"ChannelMapShiftNotWhole", "channel_map: {a: {guide: g, shift: 1.5}}\n",
                     defaults(),
                     "'shift' must be a whole number of minutes from -1440 to 1440: 1.5"},
        SettingsCase{"ChannelMapShiftQuoted", "channel_map: {a: {guide: g, shift: '60'}}\n",
                     defaults(),
                     "'shift' must be a whole number of minutes from -1440 to 1440: 60"},
        SettingsCase{"ChannelMapShiftNull", "channel_map: {a: {guide: g, shift: }}\n", defaults(),
                     "'shift' must be a whole number of minutes from -1440 to 1440: null"},
        SettingsCase{"ChannelMapNumberAsKey", "channel_map:\n  101: bbcone.uk\n", defaults(),
                     "'channel_map' has a key that is not a string: 101 (line 2, column 3)"},
        SettingsCase{"ChannelMapEmptyKey", "channel_map:\n  '': bbcone.uk\n", defaults(),
                     "'channel_map' has an empty tvgid:  (line 2, column 3)"},
        SettingsCase{"ChannelMapRepeatedTvgid", "channel_map:\n  a: x\n  b: w\n  a: z\n",
                     defaults(), "'channel_map': duplicate key 'a' (line 4, column 3)"},
        SettingsCase{"ChannelMapRepeatedGuide", "channel_map:\n  a: {guide: x, guide: y}\n",
                     defaults(), "'channel_map': 'a': duplicate key 'guide' (line 2, column 17)"}),
    case_name);

// The element is shown cut to 80 bytes, between two characters.
TEST_F(ConfigFileTest, AnElementShownCutEndsOnAWholeCharacter) {
  // Sixty two-byte characters make 120 bytes, well past the limit. The prefix "{tt: " takes 5
  // bytes, so a cut at 80 would leave 75 bytes of accents and split the 38th character. The cut
  // must therefore fall back to 37 characters, which are 74 bytes, and 79 bytes are shown in all.
  std::string accents;
  for (int i = 0; i < 60; ++i) accents += "\xc3\xa9";
  const std::string path = write("epg.yml", "sources:\n  - {tt: " + accents + "}\n");
  // A plain string given to ThrowsMessage must equal the whole message, so this also checks that
  // nothing follows the three dots.
  EXPECT_THAT([&] { read_guide_sources(path, [](const std::string&) {}); },
              ThrowsMessage<ConfigError>(
                  path + ": sources[0] is not a string: {tt: " + accents.substr(0, 74) + "..."));
}

// The anchor a names a sequence whose only element is that sequence itself. Printing it for the
// error by simply following aliases would never end, so reaching the exception at all is the main
// point here.
TEST_F(ConfigFileTest, RecursiveElementIsReportedNotFollowed) {
  const std::string path = write("epg.yml", "sources: [&a [*a]]\n");
  EXPECT_THROW(read_guide_sources(path, [](const std::string&) {}), ConfigError);
}

// Each level merges the one below twice: followed naively, 2^40 merges.
TEST_F(ConfigFileTest, AMappingMergedManyTimesIsWorkedOutOnce) {
  // The bottom level holds the keys of both readers, so one file can be used to test the merging
  // in each of them.
  std::string text = "l0: &l0 {b8_pass: deep, sources: [http://a.example/]}\n";
  // For i = 1 this appends "l1: &l1 {<<: [*l0, *l0], k1: 1}". Every level refers to the one below
  // twice but adds a key of its own, so the levels are distinct mappings and the text grows only
  // linearly.
  for (int i = 1; i <= 40; ++i) {
    const std::string below = "*l" + std::to_string(i - 1);
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {<<: [" + below + ", " +
            below + "], k" + std::to_string(i) + ": 1}\n";
  }
  // Merging the top level into the document is what brings b8_pass and sources up through all 40
  // levels. Without this line both readers would report a missing key.
  text += "<<: *l40\n";
  const std::string path = write("both.yml", text);
  // A reader that worked out each reference anew would not finish in any useful time, so a
  // regression shows up as a hanging test rather than a failed comparison.
  EXPECT_EQ(read_broker_config(path).password, "deep");
  std::vector<std::string> sources;
  read_guide_sources(path, [&](const std::string& url) { sources.push_back(url); });
  EXPECT_EQ(sources, std::vector<std::string>{"http://a.example/"});
}

// The host's loader recurses once per level too; a file nested this deep is not a configuration.
TEST_F(ConfigFileTest, NestingIsBounded) {
  // Exactly at the limit: the top-level mapping is one level and the 999 sequences make 1000. The
  // nested value belongs to a key this reader ignores, and still has to be accepted.
  const std::string fine = write(
      "fine.yml", "b8_pass: x\nother: " + std::string(999, '[') + std::string(999, ']') + "\n");
  EXPECT_EQ(read_broker_config(fine).password, "x");
  // The brackets are never closed, so the text is also incomplete YAML. The depth error must come
  // first, on the way in, before the end of the text is reached or the stack runs out.
  const std::string deep = write("deep.yml", "b8_pass: x\nother: " + std::string(100000, '['));
  // The brackets start at column 8, after "other: ". The first of them is level 2, so level 1001
  // is the 1000th bracket, at column 8 + 999 = 1007.
  EXPECT_THAT([&] { read_broker_config(deep); },
              ThrowsMessage<ConfigError>(
                  HasSubstr("not valid YAML: collections nested more than 1000 deep (line 2, "
                            "column 1007)")));
  // Each mapping merges the one before it: a chain of merges is as deep.
  std::string chain = "m0: &m0 {b8_pass: x}\n";
  // Produces lines such as "m1: &m1 {<<: *m0}". As text the mappings lie side by side and are just
  // two levels deep, so the limit on nested collections does not catch them, and following the
  // merges needs a limit of its own.
  for (int i = 1; i <= 5000; ++i) {
    chain += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: *m" +
             std::to_string(i - 1) + "}\n";
  }
  // Starts from the far end of the chain, so resolving it means going through 5000 merges before
  // the mapping with b8_pass is reached.
  const std::string merges = write("merges.yml", chain + "<<: *m5000\n");
  EXPECT_THAT([&] { read_broker_config(merges); },
              ThrowsMessage<ConfigError>(HasSubstr("'<<' merges nested more than 1000 deep")));
}

// A file that cannot be opened is told apart from one with bad content: OsError carries the errno
// and the path, where the other failures in these tests are ConfigErrors.
TEST_F(ConfigFileTest, MissingFileIsAnOsError) {
  const std::string path = dir_ / "absent.yml";
  // Built once and used for both readers, which ties them to the same error code, path and
  // wording.
  const auto missing =
      IsOsError(ENOENT, path, HasSubstr("cannot open " + path + ": No such file or directory"));
  EXPECT_THAT([&] { read_broker_config(path); }, Throws<OsError>(missing));
  EXPECT_THAT([&] { read_guide_sources(path, [](const std::string&) {}); },
              Throws<OsError>(missing));
}

// How many descriptors the process holds: a refusal must not leak the one it opened.
std::size_t open_descriptors() {
  // Counts the entries of /proc/self/fd, so this depends on Linux.
  std::size_t count = 0;
  // The iterator holds a descriptor on the directory itself while it runs and so counts itself.
  // That happens in every call alike, which is why the result is good for comparing two calls but
  // is not the exact number held outside it.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// What an operator (or configuration management) may leave at the path instead of a file. None
// of them is read, and none may block the start: a FIFO without a writer would wait for ever.
TEST_F(ConfigFileTest, AnythingButARegularFileIsAConfigErrorNamingIt) {
  // Creates one object of each kind under its own name, then gives every path to both readers and
  // checks the message, that no open blocked, and that the number of descriptors is unchanged.
  const std::string fifo = dir_ / "fifo.yml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = dir_ / "socket.yml";
  // Kept open until all cases are done. Nothing listens on it or connects to it; it is needed so
  // that bind can create the socket's entry in the file system.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less leaves room for the terminating NUL. A temporary directory with a very long path
  // would stop the test here instead of overrunning sun_path.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  // std::string::copy writes no terminator. The NUL after the path comes from the zero
  // initialisation of address.
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The expected kind for this path is a FIFO and not a symlink, so the check has to look at what
  // the link leads to, while the message still names the link.
  const std::string link_to_fifo = dir_ / "link.yml";
  std::filesystem::create_symlink(fifo, link_to_fifo);
  const std::string directory = dir_ / "directory.yml";
  std::filesystem::create_directory(directory);

  struct Case {
    std::string path;
    // Includes the article, because it goes into the message unchanged.
    std::string kind;
  } cases[] = {{fifo, "a FIFO"},
               {link_to_fifo, "a FIFO"},
               {directory, "a directory"},
               {socket_path, "a socket"},
               {"/dev/null", "a character device"}};
  for (const Case& c : cases) {
    // Adds the path to any failure in this iteration, as the same checks run for every case and
    // would otherwise look alike in the output.
    SCOPED_TRACE(c.path);
    // Should an open block after all, writers come along after 2 s and let it go on, so that
    // the test fails saying so rather than hangs. A writer's non-blocking open succeeds only
    // while a reader holds the FIFO open, which a read that refuses it does for microseconds.
    std::atomic<bool> done{false};
    // Atomic, like done, because the helper thread writes it while the test thread runs. It stays
    // false as long as the helper never managed to open the path for writing.
    std::atomic<bool> released{false};
    // Captures the loop's variables by reference, so the thread has to be joined before the
    // iteration ends.
    std::thread unblocker([&] {
      // Goes on until done is set rather than stopping after one success, since each of the two
      // readers might block in turn.
      for (int i = 0; !done; ++i) {
        std::this_thread::sleep_for(10ms);
        // 200 rounds of 10 ms make the 2 s. /dev/null is left out because it can be opened for
        // writing at any time, which would set released although nothing had blocked.
        if (i < 200 || c.path == "/dev/null") continue;
        // Without O_NONBLOCK the helper itself would wait for a reader and could never see done.
        // On the directory and the socket this open simply fails, so released stays false for
        // them.
        const int writer = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
          released = true;
          ::close(writer);
        }
      }
    });
    // Compared as the whole message, for example "/dev/null is a character device, not a regular
    // file". There is no colon after the path here, unlike in the errors about a file's content.
    const std::string message = c.path + " is " + c.kind + ", not a regular file";
    // Taken just before the reads, once the objects above are open, so that a difference can only
    // come from what happens in between. The helper opens nothing during its first 2 s.
    const std::size_t descriptors = open_descriptors();
    // These checks are EXPECT and not ASSERT because a failed ASSERT would return while the thread
    // is still joinable, and destroying such a thread terminates the process.
    EXPECT_THAT([&] { read_broker_config(c.path); }, ThrowsMessage<ConfigError>(message));
    EXPECT_THAT([&] { read_guide_sources(c.path, [](const std::string&) {}); },
                ThrowsMessage<ConfigError>(message));
    // Has to come before the join: the helper's loop has no other way to end.
    done = true;
    unblocker.join();
    // Read after the join, so the helper can no longer change it.
    EXPECT_FALSE(released) << "an open blocked until a writer came";
    // Also after the join, so a descriptor the helper may have held is closed again. Both readers
    // have refused the path by now, and one leaked descriptor from either would show as a higher
    // count.
    EXPECT_EQ(open_descriptors(), descriptors);
  }
  ::close(listener);

  // A symlink to a regular file is read through.
  const std::string target = write("real.yml", "b8_pass: pw\nsources: [http://a.example/]\n");
  // The counterpart to the link to a FIFO above: a reader that refused every symlink would pass
  // the loop but fail here.
  const std::string link = dir_ / "linked.yml";
  std::filesystem::create_symlink(target, link);
  // The target holds the keys of both readers, and each ignores the other's, so a single link is
  // enough to check them both.
  EXPECT_EQ(read_broker_config(link).password, "pw");
  std::vector<std::string> sources;
  read_guide_sources(link, [&](const std::string& url) { sources.push_back(url); });
  EXPECT_EQ(sources, std::vector<std::string>{"http://a.example/"});
}

}  // namespace
}  // namespace epg::config
