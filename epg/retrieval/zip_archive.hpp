// What the structure of a zip archive says before bsdtar unpacks it.
#pragma once

#include <optional>
#include <string>

namespace epg::retrieval {

// The name (its bytes as stored) of the first member of the zip archive in the open file fd that
// is encrypted (traditional PKWARE, AES or strong encryption), as its central directory entry or
// its local header says; nothing when no member is. An archive without a readable central
// directory is judged by its local headers from the start, as far as their sizes are known. An
// archive too damaged to tell is left to the program that unpacks it. Throws OsError "cannot read
// <shown>" when fd cannot be read.
std::optional<std::string> first_encrypted_member(int fd, const std::string& shown);

}  // namespace epg::retrieval
