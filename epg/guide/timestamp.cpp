#include "epg/guide/timestamp.hpp"

#include <chrono>
#include <cstdint>
#include <string>

#include "epg/core/errors.hpp"

namespace epg::guide {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void fail(std::string_view value, const char* reason) {
  std::string message = "invalid XMLTV time '";
  message.append(value);
  message.append("': ");
  message.append(reason);
  throw GuideError(message);
}

// Reads `count` digits at text[pos]; the caller has checked that they are digits.
int digits(std::string_view text, std::size_t pos, std::size_t count) {
  int result = 0;
  for (std::size_t i = 0; i < count; ++i) result = result * 10 + (text[pos + i] - '0');
  return result;
}

void put_digits(char* out, int number, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
}

// The offset part after the local time (white space already skipped): "+HHMM", "+HH:MM" or
// "Z". Returns the offset east of UTC in seconds.
std::int64_t parse_offset(std::string_view value, std::string_view offset) {
  if (offset == "Z") return 0;
  if (offset.empty() || (offset[0] != '+' && offset[0] != '-')) {
    fail(value, "unexpected characters after the time");
  }
  const bool colon = offset.size() == 6 && offset[3] == ':';
  if (offset.size() != (colon ? 6u : 5u)) fail(value, "malformed UTC offset");
  const std::size_t minutes_at = colon ? 4 : 3;
  if (!is_digit(offset[1]) || !is_digit(offset[2]) || !is_digit(offset[minutes_at]) ||
      !is_digit(offset[minutes_at + 1])) {
    fail(value, "malformed UTC offset");
  }
  const int hours = digits(offset, 1, 2);
  const int minutes = digits(offset, minutes_at, 2);
  if (hours >= 24) fail(value, "UTC offset hours out of range");
  if (minutes >= 60) fail(value, "UTC offset minutes out of range");
  const std::int64_t seconds = hours * 3600 + minutes * 60;
  return offset[0] == '-' ? -seconds : seconds;
}

}  // namespace

std::string normalise_timestamp(std::string_view value) {
  std::size_t begin = 0;
  std::size_t end = value.size();
  while (begin < end && is_space(value[begin])) ++begin;
  while (end > begin && is_space(value[end - 1])) --end;
  const std::string_view text = value.substr(begin, end - begin);

  constexpr std::size_t kLocalDigits = 14;
  std::size_t count = 0;
  while (count < text.size() && is_digit(text[count])) ++count;
  if (count < kLocalDigits) fail(value, "expected 14 digits YYYYMMDDHHMMSS");
  if (count > kLocalDigits) fail(value, "too many digits");

  const int year = digits(text, 0, 4);
  const int month = digits(text, 4, 2);
  const int day = digits(text, 6, 2);
  const int hour = digits(text, 8, 2);
  const int minute = digits(text, 10, 2);
  const int second = digits(text, 12, 2);
  if (year < 1) fail(value, "year out of range");
  if (month < 1 || month > 12) fail(value, "month out of range");
  const std::chrono::year_month_day local_date{std::chrono::year{year},
                                               std::chrono::month{static_cast<unsigned>(month)},
                                               std::chrono::day{static_cast<unsigned>(day)}};
  if (!local_date.ok()) fail(value, "day out of range");
  if (hour > 23) fail(value, "hour out of range");
  if (minute > 59) fail(value, "minute out of range");
  if (second > 59) fail(value, "second out of range");

  std::size_t pos = kLocalDigits;
  while (pos < text.size() && is_space(text[pos])) ++pos;
  const std::int64_t offset = pos < text.size() ? parse_offset(value, text.substr(pos)) : 0;

  // Civil arithmetic on a day count, independent of the process's time zone.
  const std::int64_t local_days = std::chrono::sys_days{local_date}.time_since_epoch().count();
  const std::int64_t utc_seconds =
      local_days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  std::int64_t utc_days = utc_seconds / kSecondsPerDay;
  std::int64_t seconds_of_day = utc_seconds % kSecondsPerDay;
  if (seconds_of_day < 0) {
    seconds_of_day += kSecondsPerDay;
    --utc_days;
  }
  const std::chrono::year_month_day utc_date{
      std::chrono::sys_days{std::chrono::days{static_cast<int>(utc_days)}}};
  const int utc_year = static_cast<int>(utc_date.year());
  if (utc_year < 1 || utc_year > 9999) fail(value, "UTC time outside the years 1 to 9999");

  // "YYYY-MM-DD HH:MM:SS"
  std::string result(19, ' ');
  char* out = result.data();
  put_digits(out, utc_year, 4);
  out[4] = '-';
  put_digits(out + 5, static_cast<int>(static_cast<unsigned>(utc_date.month())), 2);
  out[7] = '-';
  put_digits(out + 8, static_cast<int>(static_cast<unsigned>(utc_date.day())), 2);
  const int sod = static_cast<int>(seconds_of_day);
  put_digits(out + 11, sod / 3600, 2);
  out[13] = ':';
  put_digits(out + 14, sod / 60 % 60, 2);
  out[16] = ':';
  put_digits(out + 17, sod % 60, 2);
  return result;
}

}  // namespace epg::guide
