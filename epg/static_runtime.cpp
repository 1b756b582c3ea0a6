// Built into the module only when it carries its own libstdc++ (EPG_STATIC_CXX_RUNTIME).
//
// GCC 12's libstdc++ was built against glibc 2.36, and its std::random_device calls arc4random
// (new in glibc 2.36) where that exists. The module never asks for a random_device, but the
// archive's string instantiations bring that code in, and with it a need for glibc 2.36 that
// would decide the wheel's manylinux tag. Defined here, hidden, on getrandom (glibc 2.25), the
// module needs nothing newer than glibc 2.34.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" __attribute__((visibility("hidden"), used)) std::uint32_t arc4random() {
  std::uint32_t value = 0;
  auto* at = reinterpret_cast<unsigned char*>(&value);
  std::size_t left = sizeof value;
  while (left > 0) {
    const ssize_t got = ::getrandom(at, left, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // as glibc's own arc4random does when the kernel gives no randomness
    }
    at += got;
    left -= static_cast<std::size_t>(got);
  }
  return value;
}
