// source_kind and redact_url: pure functions, checked against tables.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "epg/retrieval/source_url.hpp"
#include "support/test_support.hpp"

namespace epg::retrieval {
namespace {

using namespace std::string_literals;
using test_support::case_name;

struct PackagingCase {
  const char* name;
  std::string url;
  Packaging packaging;
  std::string file;  // the name the download is kept under
};

void PrintTo(const PackagingCase& c, std::ostream* os) {
  *os << c.url << " -> "
      << (c.packaging == Packaging::kArchive ? "archive"
          : c.packaging == Packaging::kZip   ? "zip"
          : c.packaging == Packaging::kGzip  ? "gzip"
          : c.packaging == Packaging::kXz    ? "xz"
                                             : "plain")
      << " kept as " << c.file;
}

class PackagingTest : public ::testing::TestWithParam<PackagingCase> {};

TEST_P(PackagingTest, FollowsTheEndOfThePath) {
  const SourceKind kind = source_kind(GetParam().url);
  EXPECT_EQ(kind.packaging, GetParam().packaging) << GetParam().url;
  EXPECT_EQ(kind.file, GetParam().file) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PackagingTest,
    ::testing::Values(
        PackagingCase{"GzipBeforeQuery", "http://example.com/guide.xml.gz?key=1", Packaging::kGzip,
                      "guide.xml.gz"},
        PackagingCase{"Gzip", "http://example.com/guide.xml.gz", Packaging::kGzip, "guide.xml.gz"},
        PackagingCase{"Tgz", "http://example.com/guides.tgz", Packaging::kArchive,
                      "multiple.tar.gz"},
        PackagingCase{"TarGzBeforeFragment", "http://example.com/all.tar.gz#x", Packaging::kArchive,
                      "multiple.tar.gz"},
        PackagingCase{"TarGzEndingOfAName", "http://example.com/xmltar.gz", Packaging::kArchive,
                      "multiple.tar.gz"},
        PackagingCase{"TarGzWithCredentialsQueryAndFragment",
                      "https://u:p@example.com/d/epg.tar.gz?a=b.xml#c", Packaging::kArchive,
                      "multiple.tar.gz"},
        PackagingCase{"Plain", "http://example.com/guide.xml", Packaging::kPlain, "guide.xml"},
        PackagingCase{"GzInQuery", "http://example.com/guide.xml?f=x.gz", Packaging::kPlain,
                      "guide.xml"},
        PackagingCase{"TgzInFragment", "http://example.com/guide.xml#part.tgz", Packaging::kPlain,
                      "guide.xml"},
        PackagingCase{"GzHostWithoutPath", "http://host.gz", Packaging::kPlain,
                      "guide.xml"},  // no path at all
        PackagingCase{"TgzHostWithoutPath", "http://host.tgz?x=1", Packaging::kPlain, "guide.xml"},
        PackagingCase{"TrailingSlash", "http://example.com/a.gz/", Packaging::kPlain, "guide.xml"},
        PackagingCase{"GzWithoutDot", "http://example.com/gz", Packaging::kPlain,
                      "guide.xml"},  // needs the dot
        PackagingCase{"RootPath", "http://example.com/", Packaging::kPlain, "guide.xml"},
        PackagingCase{"LocalPath", "/local/guide.xml.gz", Packaging::kGzip, "guide.xml.gz"},
        PackagingCase{"Xz", "http://example.com/guide.xml.xz", Packaging::kXz, "guide.xml.xz"},
        PackagingCase{"TarXz", "http://example.com/all.tar.xz", Packaging::kArchive,
                      "multiple.tar.xz"},
        PackagingCase{"TxzBeforeQuery", "http://example.com/all.txz?x", Packaging::kArchive,
                      "multiple.tar.xz"},
        PackagingCase{"TarBz2", "http://example.com/all.tar.bz2", Packaging::kArchive,
                      "multiple.tar.bz2"},
        PackagingCase{"Tbz2", "http://example.com/all.tbz2", Packaging::kArchive,
                      "multiple.tar.bz2"},
        PackagingCase{"TarZst", "http://example.com/all.tar.zst", Packaging::kArchive,
                      "multiple.tar.zst"},
        PackagingCase{"Tzst", "http://example.com/all.tzst", Packaging::kArchive,
                      "multiple.tar.zst"},
        PackagingCase{"ZipBeforeFragment", "http://example.com/all.zip#z", Packaging::kZip,
                      "multiple.zip"},
        PackagingCase{"Bz2IsNoArchive", "http://example.com/guide.bz2", Packaging::kPlain,
                      "guide.xml"},
        PackagingCase{"ZipWithoutDot", "http://example.com/zip", Packaging::kPlain, "guide.xml"}),
    case_name);

struct RedactCase {
  const char* name;
  std::string url;
  std::string redacted;
};

void PrintTo(const RedactCase& c, std::ostream* os) { *os << c.url << " -> " << c.redacted; }

class RedactUrlTest : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactUrlTest, HidesOnlyThePassword) {
  EXPECT_EQ(redact_url(GetParam().url), GetParam().redacted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedactUrlTest,
    ::testing::Values(RedactCase{"EncodedAt", "http://u:p%40ss@h/x", "http://u:***@h/x"},
                      RedactCase{"PortAndQuery", "https://user:secret@example.com:8080/g.xml?k=v",
                                 "https://user:***@example.com:8080/g.xml?k=v"},
                      RedactCase{"LastAtEndsIt", "http://u:p@ss@h/x", "http://u:***@h/x"},
                      RedactCase{"FirstColonStartsIt", "http://u:a:b@h", "http://u:***@h"},
                      RedactCase{"EmptyPassword", "http://u:@h/x", "http://u:***@h/x"},
                      RedactCase{"NoPassword", "http://user@h/x", "http://user@h/x"},
                      RedactCase{"AtInQuery", "http://h/x?mail=a:b@c", "http://h/x?mail=a:b@c"},
                      RedactCase{"AtInPath", "http://h/p:q@r", "http://h/p:q@r"},
                      RedactCase{"NoUserInfo", "http://example.com/guide.xml",
                                 "http://example.com/guide.xml"},
                      RedactCase{"NotAUrl", "not a url", "not a url"},
                      RedactCase{"NoScheme", "a:b@c", "a:b@c"}, RedactCase{"Empty", "", ""}),
    case_name);

}  // namespace
}  // namespace epg::retrieval
