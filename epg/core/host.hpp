// What the core needs from the program that runs it. The Python binding implements this with the
// interpreter's sys.stdout and root logger; unit tests implement it with a recorder.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace epg {

class Host {
 public:
  virtual ~Host() = default;

  // Writes one finished line (the line end is added) to standard output.
  virtual void print_line(std::string_view line) = 0;

  // Writes the captured standard output of a program as one line, the way the host shows a
  // string of bytes. This default prints the bytes as they are; the Python host prints the
  // bytes object's repr (b'...'), as print() of the program's output would.
  virtual void print_output(std::string_view bytes);

  // Emits the same finished message `times` times as INFO records of the root logger.
  virtual void log_info(std::string_view message, std::size_t times = 1) = 0;

  // Emits one finished message as a WARNING record of the root logger.
  virtual void log_warning(std::string_view message) = 0;

  // Called between steps of long work; throws HostAbort when the host wants the work to stop
  // (for example after Ctrl-C).
  virtual void check_interrupt() = 0;

  // The line shown for a failure that costs one file or one channel (failure is not null). This
  // default is the exception's what(); a host may render some failures in its own terms (the
  // Python host shows an OsError as str() of the OSError it stands for).
  virtual std::string failure_text(const std::exception_ptr& failure);
};

// A Host that prints, logs and interrupts nothing.
class NullHost : public Host {
 public:
  void print_line(std::string_view) override {}
  void log_info(std::string_view, std::size_t) override {}
  void log_warning(std::string_view) override {}
  void check_interrupt() override {}
};

}  // namespace epg
