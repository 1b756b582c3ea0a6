// bytes_literal, packaging_of and redact_url: pure functions, checked against tables.
#include <gtest/gtest.h>

#include <string>

#include "epg/retrieval/bytes_literal.hpp"
#include "epg/retrieval/source_url.hpp"

namespace epg::retrieval {
namespace {

using namespace std::string_literals;

struct LiteralCase {
  std::string bytes;
  std::string literal;  // what Python's repr() prints for the same bytes
};

class BytesLiteralTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(BytesLiteralTest, MatchesPythonRepr) {
  EXPECT_EQ(bytes_literal(GetParam().bytes), GetParam().literal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BytesLiteralTest,
    ::testing::Values(
        LiteralCase{"", "b''"}, LiteralCase{"abc", "b'abc'"},
        LiteralCase{"~ !", "b'~ !'"},
        LiteralCase{"it's", R"(b"it's")"},             // single quote only: double quotes
        LiteralCase{"say \"hi\"", R"(b'say "hi"')"},   // double quote only: unchanged
        LiteralCase{"both ' and \"", R"(b'both \' and "')"},
        LiteralCase{"'", R"(b"'")"}, LiteralCase{"\"", R"(b'"')"},
        LiteralCase{"back\\slash", R"(b'back\\slash')"},
        LiteralCase{"\t\n\r", R"(b'\t\n\r')"},
        LiteralCase{"\x0b\x0c", R"(b'\x0b\x0c')"},
        LiteralCase{"\x00\x01\x1f\x7f\x80\xff"s, R"(b'\x00\x01\x1f\x7f\x80\xff')"},
        LiteralCase{"tar: x: Cannot open\n", R"(b'tar: x: Cannot open\n')"}));

struct PackagingCase {
  std::string url;
  Packaging packaging;
  std::string file;  // the name the download is kept under
};

class PackagingTest : public ::testing::TestWithParam<PackagingCase> {};

TEST_P(PackagingTest, FollowsTheEndOfThePath) {
  EXPECT_EQ(packaging_of(GetParam().url), GetParam().packaging) << GetParam().url;
  EXPECT_EQ(source_kind(GetParam().url).file, GetParam().file) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PackagingTest,
    ::testing::Values(
        PackagingCase{"http://example.com/guide.xml.gz?key=1", Packaging::kGzip, "guide.xml.gz"},
        PackagingCase{"http://example.com/guide.xml.gz", Packaging::kGzip, "guide.xml.gz"},
        PackagingCase{"http://example.com/guides.tgz", Packaging::kArchive, "multiple.tar.gz"},
        PackagingCase{"http://example.com/all.tar.gz#x", Packaging::kArchive, "multiple.tar.gz"},
        PackagingCase{"http://example.com/xmltar.gz", Packaging::kArchive, "multiple.tar.gz"},
        PackagingCase{"https://u:p@example.com/d/epg.tar.gz?a=b.xml#c", Packaging::kArchive,
                      "multiple.tar.gz"},
        PackagingCase{"http://example.com/guide.xml", Packaging::kPlain, "guide.xml"},
        PackagingCase{"http://example.com/guide.xml?f=x.gz", Packaging::kPlain, "guide.xml"},
        PackagingCase{"http://example.com/guide.xml#part.tgz", Packaging::kPlain, "guide.xml"},
        PackagingCase{"http://host.gz", Packaging::kPlain, "guide.xml"},          // no path at all
        PackagingCase{"http://host.tgz?x=1", Packaging::kPlain, "guide.xml"},
        PackagingCase{"http://example.com/a.gz/", Packaging::kPlain, "guide.xml"},
        PackagingCase{"http://example.com/gz", Packaging::kPlain, "guide.xml"},   // needs the dot
        PackagingCase{"http://example.com/", Packaging::kPlain, "guide.xml"},
        PackagingCase{"/local/guide.xml.gz", Packaging::kGzip, "guide.xml.gz"},
        PackagingCase{"http://example.com/guide.xml.xz", Packaging::kXz, "guide.xml.xz"},
        PackagingCase{"http://example.com/all.tar.xz", Packaging::kArchive, "multiple.tar.xz"},
        PackagingCase{"http://example.com/all.txz?x", Packaging::kArchive, "multiple.tar.xz"},
        PackagingCase{"http://example.com/all.tar.bz2", Packaging::kArchive, "multiple.tar.bz2"},
        PackagingCase{"http://example.com/all.tbz2", Packaging::kArchive, "multiple.tar.bz2"},
        PackagingCase{"http://example.com/all.tar.zst", Packaging::kArchive, "multiple.tar.zst"},
        PackagingCase{"http://example.com/all.tzst", Packaging::kArchive, "multiple.tar.zst"},
        PackagingCase{"http://example.com/all.zip#z", Packaging::kZip, "multiple.zip"},
        PackagingCase{"http://example.com/guide.bz2", Packaging::kPlain, "guide.xml"},
        PackagingCase{"http://example.com/zip", Packaging::kPlain, "guide.xml"}));

struct RedactCase {
  std::string url;
  std::string redacted;
};

class RedactUrlTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactUrlTest, HidesOnlyThePassword) {
  EXPECT_EQ(redact_url(GetParam().url), GetParam().redacted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedactUrlTest,
    ::testing::Values(
        RedactCase{"http://u:p%40ss@h/x", "http://u:***@h/x"},
        RedactCase{"https://user:secret@example.com:8080/g.xml?k=v",
                   "https://user:***@example.com:8080/g.xml?k=v"},
        RedactCase{"http://u:p@ss@h/x", "http://u:***@h/x"},      // the last '@' ends it
        RedactCase{"http://u:a:b@h", "http://u:***@h"},           // first ':' starts the secret
        RedactCase{"http://u:@h/x", "http://u:***@h/x"},
        RedactCase{"http://user@h/x", "http://user@h/x"},         // no password
        RedactCase{"http://h/x?mail=a:b@c", "http://h/x?mail=a:b@c"},  // '@' past the authority
        RedactCase{"http://h/p:q@r", "http://h/p:q@r"},
        RedactCase{"http://example.com/guide.xml", "http://example.com/guide.xml"},
        RedactCase{"not a url", "not a url"}, RedactCase{"a:b@c", "a:b@c"},
        RedactCase{"", ""}));

}  // namespace
}  // namespace epg::retrieval
