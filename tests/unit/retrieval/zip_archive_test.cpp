// first_encrypted_member over archives made by Info-ZIP's zip, some of them then damaged by hand.
#include "epg/retrieval/zip_archive.hpp"

#include <fcntl.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "epg/core/file_descriptor.hpp"
#include "epg/retrieval/command.hpp"
#include "support/test_support.hpp"

namespace epg::retrieval {
namespace {

using test_support::read_file;
using test_support::RecordingHost;
using test_support::TempDir;
using test_support::write_file;

class ZipArchiveTest : public ::testing::Test {
 protected:
  // Adds the files (name -> content) to zip `archive` with zip's own options (-P for a password).
  void add(const std::string& archive, const std::vector<std::string>& options,
           const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> argv = {"zip", "-q", "-X"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(tmp_ / archive);
    for (const auto& [name, content] : files) {
      write_file(tmp_ / name, content);
      argv.push_back(name);
    }
    const Directory dir = Directory::open(tmp_.path());
    run_command(argv, host_, {dir.ref(), {}});
  }

  std::optional<std::string> scan(const std::string& bytes) {
    write_file(tmp_ / "scanned.zip", bytes);
    const FileDescriptor file =
        FileDescriptor::open(tmp_ / "scanned.zip", O_RDONLY | O_CLOEXEC, tmp_ / "scanned.zip");
    return first_encrypted_member(file, tmp_ / "scanned.zip");
  }

  TempDir tmp_;
  RecordingHost host_;
};

// The offset of the central directory entry of the first member.
std::size_t central_entry(const std::string& zip) { return zip.find("PK\x01\x02"); }

TEST_F(ZipArchiveTest, FindsTheFirstEncryptedMemberOrNone) {
  add("plain.zip", {}, {{"a.xml", "<tv/>"}, {"b.xml", "<tv/>"}});
  add("locked.zip", {"-P", "secret"}, {{"a.xml", "<tv/>"}});
  add("mixed.zip", {}, {{"open.xml", "<tv/>"}});
  add("mixed.zip", {"-P", "secret"}, {{"c2.xml", "<tv/>"}, {"c3.xml", "<tv/>"}});
  // A name that is no UTF-8 comes back as its bytes.
  add("latin1.zip", {"-P", "secret"}, {{"caf\xe9.xml", "<tv/>"}});

  EXPECT_EQ(scan(read_file(tmp_ / "plain.zip")), std::nullopt);
  EXPECT_EQ(scan(read_file(tmp_ / "locked.zip")), "a.xml");
  EXPECT_EQ(scan(read_file(tmp_ / "mixed.zip")), "c2.xml");
  EXPECT_EQ(scan(read_file(tmp_ / "latin1.zip")), "caf\xe9.xml");
}

// The offset of the local header of the first member.
std::size_t local_header(const std::string& zip) { return zip.find("PK\x03\x04"); }

// zip with the first member's general-purpose flags (central entry, local header or both) set to
// `flags`, the rest of the flags left as they are.
std::string with_flags(std::string zip, bool central, bool local, unsigned char flags) {
  if (central) zip[central_entry(zip) + 8] = static_cast<char>(flags);
  if (local) zip[local_header(zip) + 6] = static_cast<char>(flags);
  return zip;
}

TEST_F(ZipArchiveTest, SeesThroughWhatBsdtarWouldStillRead) {
  add("locked.zip", {"-P", "secret"}, {{"a.xml", "<tv/>"}});
  add("plain.zip", {}, {{"a.xml", "<tv/>"}});
  const std::string locked = read_file(tmp_ / "locked.zip");
  const std::string plain = read_file(tmp_ / "plain.zip");
  // The central directory denies it, the local header (which is what is unpacked) says so.
  const std::string denied = with_flags(locked, true, false, 0x00);
  const std::string stub(5000, 'x');  // a self-extracting stub before the archive
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a stub moves every offset", stub + locked, "a.xml"},
      {"denied by the central directory", denied, "a.xml"},
      {"denied by the central directory, after a stub: the local header is found where the "
       "stub moved it",
       stub + denied, "a.xml"},
      {"no central directory: the local headers from the start",
       locked.substr(0, central_entry(locked)), "a.xml"},
      {"strong encryption (bit 6) in both", with_flags(plain, true, true, 0x40), "a.xml"},
      {"strong encryption (bit 6) in the central directory only",
       with_flags(plain, true, false, 0x40), "a.xml"},
      {"strong encryption (bit 6) in the local header only", with_flags(plain, false, true, 0x40),
       "a.xml"},
      {"strong encryption (bit 6) without a central directory",
       with_flags(plain, false, true, 0x40).substr(0, central_entry(plain)), "a.xml"},
      {"another flag (bit 3, sizes after the data) is no encryption",
       with_flags(plain, true, true, 0x08), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.bytes), c.expected) << c.name;
}

TEST_F(ZipArchiveTest, LeavesWhatItCannotReadToBsdtar) {
  add("plain.zip", {}, {{"a.xml", "<tv/>"}});
  const std::string plain = read_file(tmp_ / "plain.zip");
  for (const std::string& bytes :
       {std::string(), std::string("PK\x05\x06", 4), std::string(100, '\0'),
        plain.substr(0, plain.size() / 2), plain.substr(0, plain.size() - 3),
        // An end record that points past itself.
        plain.substr(0, plain.size() - 6) + std::string("\xff\xff\xff\x7f\0\0", 6)}) {
    EXPECT_EQ(scan(bytes), std::nullopt) << bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace epg::retrieval
