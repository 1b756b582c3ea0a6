#include "epg/guide/xml_encodings.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>

namespace epg::guide {
namespace {

class IconvHandle {
 public:
  explicit IconvHandle(const char* from) {
    // glibc spells 4-byte big-endian UCS either way; take whichever it offers.
    for (const char* to : {"UCS-4BE", "UTF-32BE"}) {
      handle_ = iconv_open(to, from);
      if (valid()) break;
    }
  }
  ~IconvHandle() noexcept {
    if (valid()) iconv_close(handle_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;

  // (iconv_t)-1 is iconv_open's documented failure value.
  bool valid() const noexcept {
    return handle_ != reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)
  }
  iconv_t get() const noexcept { return handle_; }

 private:
  iconv_t handle_ = reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)
};

enum class ByteResult { kMapped, kInvalid, kNotSingleByte };

// Converts one byte on its own. A byte that iconv calls incomplete starts a multi-byte
// sequence, and one that yields no character belongs to a stateful encoding: expat's map can
// describe neither.
ByteResult convert_byte(iconv_t cd, unsigned char byte, int& code_point) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
  char in[1] = {static_cast<char>(byte)};
  unsigned char out[8] = {};
  char* in_ptr = in;
  char* out_ptr = reinterpret_cast<char*>(out);
  std::size_t in_left = sizeof in;
  std::size_t out_left = sizeof out;
  const std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  if (rc == static_cast<std::size_t>(-1)) {
    // EILSEQ: the byte is undefined; E2BIG: it stands for several characters.
    return errno == EINVAL ? ByteResult::kNotSingleByte : ByteResult::kInvalid;
  }
  const std::size_t produced = sizeof out - out_left;
  if (produced == 0) return ByteResult::kNotSingleByte;
  if (produced != 4) return ByteResult::kInvalid;  // one byte, several characters
  const std::uint32_t value = (std::uint32_t{out[0]} << 24) | (std::uint32_t{out[1]} << 16) |
                              (std::uint32_t{out[2]} << 8) | std::uint32_t{out[3]};
  // expat accepts only characters of the basic plane through this map.
  if (value > 0xffff) return ByteResult::kInvalid;
  code_point = static_cast<int>(value);
  return ByteResult::kMapped;
}

int XMLCALL unknown_encoding(void* /*data*/, const XML_Char* name, XML_Encoding* info) {
  IconvHandle converter(name);
  if (!converter.valid()) return XML_STATUS_ERROR;
  for (int byte = 0; byte < 256; ++byte) {
    int code_point = -1;
    switch (convert_byte(converter.get(), static_cast<unsigned char>(byte), code_point)) {
      case ByteResult::kMapped:
        info->map[byte] = code_point;
        break;
      case ByteResult::kInvalid:
        info->map[byte] = -1;
        break;
      case ByteResult::kNotSingleByte:
        return XML_STATUS_ERROR;
    }
  }
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

}  // namespace

void install_encoding_handler(XML_Parser parser) {
  XML_SetUnknownEncodingHandler(parser, unknown_encoding, nullptr);
}

}  // namespace epg::guide
