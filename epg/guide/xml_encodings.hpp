#pragma once

#include <expat.h>

namespace epg::guide {

// Installs an unknown-encoding handler that gives expat the single-byte encodings iconv knows
// (windows-1252, ISO-8859-15, KOI8-R, ...). expat itself handles UTF-8, UTF-16, ISO-8859-1 and
// US-ASCII. A byte that the encoding does not define makes the document invalid.
void install_encoding_handler(XML_Parser parser);

}  // namespace epg::guide
