// read_programmes at the level of the whole document: reading errors, encodings, DTDs and
// entities, and streaming through files larger than one chunk.
#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "epg/guide/xmltv_reader.hpp"
#include "support/test_support.hpp"

namespace epg::guide {
namespace {

using test_support::case_name;
using test_support::IsOsError;
using test_support::TempDir;
using test_support::with_path;
using test_support::write_file;
using ::testing::_;
using ::testing::Throws;

// Feeds whole guide files to read_programmes and checks what comes back for the file as a unit.
// Each test writes its bytes into a temporary directory, reads them, and looks at the file-wide
// error before the entries in channels, since those entries mean little if the file failed. Error
// and encoding cases are tables that compare complete messages and complete JSON, and they share
// one markup prefix whose length fixes the expected columns. The last tests generate a guide of
// several megabytes to exercise the callback, which runs during reading and may stop it by
// throwing; read_file_of passes one that does nothing.
FileProgrammes read_file_of(const std::string& path, const std::vector<std::string>& tvgids) {
  return read_programmes(path, tvgids, [] {});
}

// --- Files that cannot be read or are not well-formed XML. ---

struct FileErrorCase {
  const char* name;
  std::string content;
  // The complete message, position included, because the test compares for equality and not for a
  // substring.
  std::string error;  // "{path}" stands for the file
};

class FileErrorTest : public ::testing::TestWithParam<FileErrorCase> {};

// The error under test belongs to the file, not to a channel, so it is looked for in result.error.
// The requested channel "a" must still have an entry afterwards, which lets a caller look up what
// it asked for without first checking whether the file failed.
TEST_P(FileErrorTest, FailsTheWholeFile) {
  const TempDir tmp;
  const std::string path = tmp / "guide.xml";
  write_file(path, GetParam().content);
  const FileProgrammes result = read_file_of(path, {"a"});
  // An assertion and not an expectation, because what_of below needs an error to describe. If the
  // file parses after all, the JSON it gave is printed to show what was accepted.
  ASSERT_TRUE(result.error) << "parsed: " << result.channels.at("a").json;
  EXPECT_EQ(what_of(result.error), with_path(GetParam().error, path));
  EXPECT_EQ(result.channels.count("a"), 1u);
}

// This prefix is 53 characters long and contains no line break. With columns counted from 0, the
// first byte of a title therefore stands at column 53 when the prefix opens a line, and at column
// 57 when "<tv>" precedes it on the same line. Changing its text shifts the columns expected in
// the error cases.
const std::string kProgramme = R"(<programme channel="a" start="20210501200000"><title>)";

INSTANTIATE_TEST_SUITE_P(
    Documents, FileErrorTest,
    ::testing::Values(
        FileErrorCase{"InvalidToken", "<tv>\n" + kProgramme + "x</title></programme>\n<a <>\n</tv>",
                      "not well-formed (invalid token): line 3, column 3 in {path}"},
        FileErrorCase{"EmptyFile", "", "no element found: line 1, column 0 in {path}"},
        FileErrorCase{"UnclosedRoot", "<tv>\n" + kProgramme + "x</title></programme>\n",
                      "no element found: line 3, column 0 in {path}"},
        FileErrorCase{"JunkAfterRoot", "<tv/>\n<tv/>",
                      "junk after document element: line 2, column 0 in {path}"},
        FileErrorCase{"UndefinedEntityWithoutDtd",
                      "<tv>\n" + kProgramme + "&nbsp;</title></programme></tv>",
                      "undefined entity: line 2, column 53 in {path}"},
        // With an external subset that is never read expat only skips the reference.
        FileErrorCase{"UndefinedEntityWithExternalSubset",
                      "<?xml version=\"1.0\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n<tv>\n" +
                          kProgramme + "a &nbsp; b</title></programme></tv>",
                      "undefined entity &nbsp;: line 4, column 55 in {path}"},
        FileErrorCase{"UnknownEncoding",
                      "<?xml version=\"1.0\" encoding=\"x-no-such-charset\"?>\n<tv/>",
                      "unknown encoding: line 1, column 30 in {path}"},
        FileErrorCase{"MultiByteEncodingRefused",
                      "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n<tv/>",
                      "unknown encoding: line 1, column 30 in {path}"},
        FileErrorCase{"ByteUndefinedInWindows1252",
                      "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n<tv>\n" + kProgramme +
                          "\x81</title></programme></tv>",
                      "not well-formed (invalid token): line 3, column 53 in {path}"},
        FileErrorCase{"InvalidUtf8", "<tv>\n" + kProgramme + "\xc3\x28</title></programme></tv>",
                      "not well-formed (invalid token): line 2, column 53 in {path}"},
        // expat's protection against entity expansion attacks stays on.
        FileErrorCase{"BillionLaughs",
                      R"(<?xml version="1.0"?>
<!DOCTYPE tv [
<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">
<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
<!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
<!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">
<!ENTITY f "&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;">
]>
<tv>)" + kProgramme + "&f;</title></programme></tv>",
                      "limit on input amplification factor (from DTD and entities) breached: "
                      "line 10, column 57 in {path}"}),
    case_name);

// The host renders these as its OSError would print them; the core keeps the errno and the path.
TEST(FileErrorTest, MissingFileIsAnOsErrorWithItsPath) {
  const TempDir tmp;
  // The path is only composed, and nothing is written there, so opening it has to fail with
  // ENOENT.
  const std::string path = tmp / "guide.xml";
  const FileProgrammes result = read_file_of(path, {"a"});
  // result.error holds a captured exception, so it is rethrown inside the lambda to let the
  // matcher check its type, errno and path. The last argument accepts any message text.
  EXPECT_THAT([&] { std::rethrow_exception(result.error); },
              Throws<OsError>(IsOsError(ENOENT, path, _)));
  EXPECT_EQ(result.channels.count("a"), 1u);
}

TEST(FileErrorTest, DirectoryIsAnOsErrorWithItsPath) {
  const TempDir tmp;
  // The temporary directory itself is passed as the guide. It exists, so the expected errno is
  // EISDIR and not ENOENT.
  const FileProgrammes result = read_file_of(tmp.dir(), {"a"});
  EXPECT_THAT([&] { std::rethrow_exception(result.error); },
              Throws<OsError>(IsOsError(EISDIR, tmp.dir(), _)));
}

// --- Encodings: expat's own, and single-byte ones through iconv. ---

struct EncodingCase {
  const char* name;
  // Held as raw bytes in a std::string, since the UTF-16 cases contain zero bytes that would end a
  // C string early.
  std::string document;    // the bytes of the file
  std::string title_json;  // the title as json.dumps writes it
};

class EncodingTest : public ::testing::TestWithParam<EncodingCase> {};

// The declared encoding must affect only how the bytes are read. The JSON is plain ASCII in each
// case, with other characters escaped, so the same title gives the same record whether it arrived
// as UTF-8 or UTF-16. The start has no offset and is taken as UTC, which leaves 20:00:00
// unchanged.
TEST_P(EncodingTest, DecodesTheTitle) {
  const TempDir tmp;
  const std::string path = tmp / "guide.xml";
  write_file(path, GetParam().document);
  const FileProgrammes result = read_file_of(path, {"a"});
  ASSERT_FALSE(result.error) << what_of(result.error);
  const ChannelProgrammes& a = result.channels.at("a");
  // A file that parses can still hold a failed channel, so both levels are checked before the JSON
  // is compared.
  ASSERT_FALSE(a.error) << *a.error;
  EXPECT_EQ(a.json, "[{\"title\": " + GetParam().title_json +
                        R"(, "subtitle": "", "start": "2021-05-01 20:00:00", "stop": "", )"
                        R"("desc": "", "category": "", "rating": ""}])");
}

// A guide whose only programme has the given title bytes, declared in `encoding`.
std::string encoded(const std::string& encoding, const std::string& title) {
  // The markup is ASCII, which has the same bytes in UTF-8 and in the single-byte encodings used
  // here. Only the title bytes depend on the encoding, and the caller must supply them already
  // encoded.
  return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>\n<tv>" + kProgramme + title +
         "</title></programme></tv>\n";
}

// UTF-16 with a byte order mark, from UTF-16 code units.
std::string utf16(const std::u16string& text, bool big_endian) {
  // The byte order mark comes first and uses the same order as the units after it: fe ff for big
  // endian, ff fe for little endian.
  std::string bytes = big_endian ? "\xfe\xff" : "\xff\xfe";
  for (const char16_t unit : text) {
    // Each unit is split by arithmetic, so the result doesn't depend on the byte order of the
    // machine running the test. U+20AC gives high byte 20 and low byte ac, written as ac 20 in
    // little endian.
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xff);
    bytes.push_back(big_endian ? high : low);
    bytes.push_back(big_endian ? low : high);
  }
  return bytes;
}

// The last title character lies outside the 16-bit range, so the literal stores it as two code
// units, d83d and de00. The expected JSON shows the same pair.
const std::u16string kUtf16Guide =
    u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<tv><programme channel=\"a\" "
    u"start=\"20210501200000\"><title>\u00e9\u20ac\U0001F600</title></programme></tv>\n";

// The byte a4 appears under two encodings on purpose: it is U+00A4 in ISO-8859-1 but U+20AC in
// ISO-8859-15, so mixing up the two would show. In KOI8-R c1 is the small Cyrillic letter and e1
// the capital, the reverse of what code order suggests.
INSTANTIATE_TEST_SUITE_P(
    Documents, EncodingTest,
    ::testing::Values(
        EncodingCase{"Utf8", encoded("UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"),
                     R"("\u00e9\u20ac\ud83d\ude00")"},
        EncodingCase{"Utf8WithoutDeclaration",
                     "<tv>" + kProgramme + "\xc3\xa9</title></programme></tv>", R"("\u00e9")"},
        EncodingCase{"Utf16LittleEndian", utf16(kUtf16Guide, false),
                     R"("\u00e9\u20ac\ud83d\ude00")"},
        EncodingCase{"Utf16BigEndian", utf16(kUtf16Guide, true), R"("\u00e9\u20ac\ud83d\ude00")"},
        EncodingCase{"Latin1", encoded("ISO-8859-1", "\xe9\xa4"), R"("\u00e9\u00a4")"},
        EncodingCase{"Windows1252", encoded("windows-1252", "\x80\xe9\x9c"),
                     R"("\u20ac\u00e9\u0153")"},
        EncodingCase{"Cp1252UpperCase", encoded("CP1252", "\x80"), R"("\u20ac")"},
        EncodingCase{"Latin9", encoded("ISO-8859-15", "\xa4\xbd"), R"("\u20ac\u0153")"},
        EncodingCase{"Koi8R", encoded("KOI8-R", "\xc1\xe1"), R"("\u0430\u0410")"}),
    case_name);

// --- DTDs and entities. ---

TEST(EntityTest, InternalEntitiesExpandInTextAndAttributes) {
  const TempDir tmp;
  const std::string path = tmp / "guide.xml";
  // The channel attribute matches "a" only after &cid; is expanded, so an unexpanded reference
  // would leave the channel empty. &show; itself contains &amp;, which is resolved when the entity
  // is used, and the "!" after it must join the same title.
  write_file(path, R"(<?xml version="1.0"?>
<!DOCTYPE tv SYSTEM "xmltv.dtd" [
<!ENTITY cid "a">
<!ENTITY show "Tom &amp; Jerry">
]>
<tv><programme channel="&cid;" start="20210501200000"><title>&show;!</title></programme></tv>)");
  const FileProgrammes result = read_file_of(path, {"a"});
  ASSERT_FALSE(result.error) << what_of(result.error);
  EXPECT_NE(result.channels.at("a").json.find(R"("title": "Tom & Jerry!")"), std::string::npos)
      << result.channels.at("a").json;
}

TEST(EntityTest, ExternalDtdAndEntitiesAreNeverLoaded) {
  const TempDir tmp;
  // Were the DTD read, &ext; would be defined; were the entity read, its text would show.
  write_file(tmp / "xmltv.dtd", "<!ENTITY ext \"EXTERNAL\">\n");
  // Both files sit beside the guide, where a relative system identifier would find them, so a
  // reader that did load them would succeed and change the result.
  write_file(tmp / "secret.txt", "SECRET");
  const std::string head =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\" [\n"
      "<!ENTITY secret SYSTEM \"secret.txt\">\n]>\n<tv>";

  const std::string plain = tmp / "plain.xml";
  write_file(plain, head + kProgramme + "a&secret;b</title></programme></tv>");
  const FileProgrammes parsed = read_file_of(plain, {"a"});
  // A reference to a declared external entity is skipped without an error, and the text on either
  // side closes up: "a&secret;b" becomes "ab".
  ASSERT_FALSE(parsed.error) << what_of(parsed.error);
  EXPECT_NE(parsed.channels.at("a").json.find(R"("title": "ab")"), std::string::npos)
      << parsed.channels.at("a").json;

  const std::string uses_dtd = tmp / "uses_dtd.xml";
  write_file(uses_dtd, head + kProgramme + "&ext;</title></programme></tv>");
  const FileProgrammes failed = read_file_of(uses_dtd, {"a"});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(what_of(failed.error), "undefined entity &ext;: line 5, column 57 in " + uses_dtd);
}

// --- Streaming through more than one chunk. ---

class LargeGuideTest : public ::testing::Test {
 protected:
  static constexpr int kProgrammes = 24000;  // about 3.5 MB, a few read chunks
  // Divides kProgrammes exactly, so each channel receives 24000 / 8 = 3000 programmes.
  static constexpr int kChannels = 8;

  void SetUp() override {
    std::string content = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
    for (int i = 0; i < kProgrammes; ++i) {
      const std::string n = std::to_string(i);
      // Programme i goes to channel i % 8, so the records of one channel are spread over the whole
      // file and have to be gathered from every part of it. The two-byte character and the entity
      // reference in each description give chunk boundaries something awkward to split.
      content += "<programme channel=\"ch" + std::to_string(i % kChannels) +
                 "\" start=\"20210501200000 +0100\"><title>Title " + n +
                 "</title><desc>Caf\xc3\xa9 &amp; more about programme " + n +
                 ", long enough to cross chunk boundaries now and then.</desc></programme>\n";
    }
    content += "</tv>\n";
    write_file(path_, content);
  }

  static std::string expected_json(int channel) {
    std::string json = "[";
    // Starts at the channel's own number and steps by 8, the inverse of the assignment in SetUp:
    // channel 3 gets programmes 3, 11, 19 and so on, in document order.
    for (int i = channel; i < kProgrammes; i += kChannels) {
      // The text is longer than its opening bracket once a record has been added, so the separator
      // goes before each record but the first.
      if (json.size() > 1) json += ", ";
      const std::string n = std::to_string(i);
      json += "{\"title\": \"Title " + n +
              R"(", "subtitle": "", "start": "2021-05-01 19:00:00", "stop": "", )"
              R"("desc": "Caf\u00e9 & more about programme )" +
              n +
              R"(, long enough to cross chunk boundaries now and then.", )"
              R"("category": "", "rating": ""})";
    }
    return json + "]";
  }

  // Must stay declared before path_, whose initialiser uses it; members are initialised in
  // declaration order.
  TempDir tmp_;
  std::string path_ = tmp_ / "guide.xml";
};

TEST_F(LargeGuideTest, CollectsEveryProgrammeAcrossChunks) {
  int checks = 0;
  // The channels are requested out of numeric order and six others in the file are not requested
  // at all, so their programmes have to be passed over.
  const FileProgrammes result = read_programmes(path_, {"ch3", "ch0"}, [&] { ++checks; });
  ASSERT_FALSE(result.error) << what_of(result.error);
  EXPECT_GE(checks, 4);  // before each chunk of a file of more than three chunks
  for (const int channel : {0, 3}) {
    const ChannelProgrammes& programmes = result.channels.at("ch" + std::to_string(channel));
    EXPECT_EQ(programmes.found, static_cast<std::size_t>(kProgrammes / kChannels));
    EXPECT_EQ(programmes.json, expected_json(channel)) << channel;
  }
}

// An exception from the callback must leave read_programmes as itself and not be stored in the
// file's error, because the caller uses it to abandon the work. The count staying at 2 shows that
// the callback isn't called again after it has thrown.
TEST_F(LargeGuideTest, InterruptAbandonsTheParse) {
  int checks = 0;
  EXPECT_THROW(read_programmes(path_, {"ch0"},
                               [&] {
                                 // The first call returns normally, so the parse is already under
                                 // way when the second one throws.
                                 if (++checks == 2) throw HostAbort{};
                               }),
               HostAbort);
  EXPECT_EQ(checks, 2);
}

}  // namespace
}  // namespace epg::guide
