// What the structure of a zip archive says before bsdtar unpacks it.
#pragma once

#include <optional>
#include <string>

#include "epg/core/file_descriptor.hpp"

namespace epg::retrieval {

// The name (its bytes as stored) of the first member of the zip archive in the open file that
// is encrypted (traditional PKWARE, AES or strong encryption), as its central directory entry or
// its local header says; nothing when no member is. An archive without a readable central
// directory is judged by its local headers from the start, as far as their sizes are known. An
// archive too damaged to tell is left to the program that unpacks it. Throws OsError "cannot read
// <shown>" when the file cannot be read, "cannot inspect <shown>" when it cannot be looked at.
std::optional<std::string> first_encrypted_member(const FileDescriptor& file,
                                                  const std::string& shown);

}  // namespace epg::retrieval
