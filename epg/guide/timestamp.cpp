#include "epg/guide/timestamp.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "epg/core/ascii.hpp"
#include "epg/core/errors.hpp"

namespace epg::guide {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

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

// A zone name: the abbreviations XMLTV producers write instead of a numeric offset.
struct ZoneName {
  std::string_view name;
  std::int64_t offset_seconds;
};
constexpr ZoneName kZoneNames[] = {
    {"UTC", 0}, {"GMT", 0}, {"UT", 0}, {"Z", 0}, {"BST", 3600},
};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

[[noreturn]] void unknown_zone(std::string_view value, std::string_view zone) {
  std::string message = "invalid XMLTV time '";
  message.append(value);
  message.append("': unknown time zone '");
  message.append(zone);
  message.append("'");
  throw GuideError(message);
}

// The zone part after the local time (white space already skipped, not empty): "+HHMM",
// "+HH:MM" or a zone name. Returns the offset east of UTC in seconds.
std::int64_t parse_offset(std::string_view value, std::string_view offset) {
  if (is_letter(offset[0])) {
    for (const ZoneName& zone : kZoneNames) {
      if (offset == zone.name) return zone.offset_seconds;
    }
    unknown_zone(value, offset);
  }
  if (offset[0] != '+' && offset[0] != '-') fail(value, "unexpected characters after the time");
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

// Reads the two-digit field at pos if the digits reach that far, else gives its smallest value.
int field_or(std::string_view text, std::size_t count, std::size_t pos, int smallest) {
  return count > pos ? digits(text, pos, 2) : smallest;
}

// A local time as XMLTV writes it, checked field by field.
struct LocalTime {
  std::chrono::year_month_day date;
  int hour;
  int minute;
  int second;
  std::size_t digits;  // how many digits of text it took
};

// YYYY, YYYYMM, ... YYYYMMDDhhmmss at the start of text: the year and then whole two-digit
// fields, the missing ones at their smallest.
LocalTime parse_local(std::string_view value, std::string_view text) {
  std::size_t count = 0;
  while (count < text.size() && is_digit(text[count])) ++count;
  if (count < 4 || count > 14 || count % 2 != 0) {
    fail(value, "expected 4, 6, 8, 10, 12 or 14 digits of YYYYMMDDhhmmss");
  }
  const int year = digits(text, 0, 4);
  const int month = field_or(text, count, 4, 1);
  const int day = field_or(text, count, 6, 1);
  const LocalTime local{
      std::chrono::year_month_day{std::chrono::year{year},
                                  std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}},
      field_or(text, count, 8, 0), field_or(text, count, 10, 0), field_or(text, count, 12, 0),
      count};
  if (year < 1) fail(value, "year out of range");
  if (month < 1 || month > 12) fail(value, "month out of range");
  if (!local.date.ok()) fail(value, "day out of range");
  if (local.hour > 23) fail(value, "hour out of range");
  if (local.minute > 59) fail(value, "minute out of range");
  if (local.second > 59) fail(value, "second out of range");
  return local;
}

// Writes "YYYY-MM-DD HH:MM:SS" (kUtcTimestampSize characters) to out.
void put_timestamp(char* out, const std::chrono::year_month_day& date, int year,
                   int seconds_of_day) {
  put_digits(out, year, 4);
  out[4] = '-';
  put_digits(out + 5, static_cast<int>(static_cast<unsigned>(date.month())), 2);
  out[7] = '-';
  put_digits(out + 8, static_cast<int>(static_cast<unsigned>(date.day())), 2);
  out[10] = ' ';
  put_digits(out + 11, seconds_of_day / 3600, 2);
  out[13] = ':';
  put_digits(out + 14, seconds_of_day / 60 % 60, 2);
  out[16] = ':';
  put_digits(out + 17, seconds_of_day % 60, 2);
}

// The conversion; writes kUtcTimestampSize characters to out and returns the instant in seconds
// since the epoch.
std::int64_t convert(std::string_view value, char* out) {
  std::size_t begin = 0;
  std::size_t end = value.size();
  while (begin < end && is_space(value[begin])) ++begin;
  while (end > begin && is_space(value[end - 1])) --end;
  const std::string_view text = value.substr(begin, end - begin);

  const LocalTime local = parse_local(value, text);
  std::size_t pos = local.digits;
  while (pos < text.size() && is_space(text[pos])) ++pos;
  const std::int64_t offset = pos < text.size() ? parse_offset(value, text.substr(pos)) : 0;

  // Civil arithmetic on a day count, independent of the process's time zone.
  const std::int64_t local_days = std::chrono::sys_days{local.date}.time_since_epoch().count();
  const std::int64_t utc_seconds = local_days * kSecondsPerDay + std::int64_t{local.hour} * 3600 +
                                   std::int64_t{local.minute} * 60 + local.second - offset;
  if (!put_instant(utc_seconds, out)) fail(value, "UTC time outside the years 1 to 9999");
  return utc_seconds;
}

}  // namespace

bool put_instant(std::int64_t utc_seconds, char* out) {
  std::int64_t utc_days = utc_seconds / kSecondsPerDay;
  std::int64_t seconds_of_day = utc_seconds % kSecondsPerDay;
  if (seconds_of_day < 0) {
    seconds_of_day += kSecondsPerDay;
    --utc_days;
  }
  const std::chrono::year_month_day utc_date{
      std::chrono::sys_days{std::chrono::days{static_cast<int>(utc_days)}}};
  const int utc_year = static_cast<int>(utc_date.year());
  if (utc_year < 1 || utc_year > 9999) return false;
  put_timestamp(out, utc_date, utc_year, static_cast<int>(seconds_of_day));
  return true;
}

UtcTimestamp utc_timestamp(std::string_view value) {
  UtcTimestamp result;
  convert(value, result.data());
  return result;
}

UtcTime utc_time(std::string_view value) {
  UtcTime result{};
  result.seconds = convert(value, result.text.data());
  return result;
}

std::string normalise_timestamp(std::string_view value) {
  std::string result(kUtcTimestampSize, ' ');
  convert(value, result.data());
  return result;
}

std::string utc_time_json(std::int64_t seconds) {
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rest = seconds % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  // Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[32];
  const int n =
      std::snprintf(text, sizeof text, "\"%04lld-%02lld-%02lld %02lld:%02lld:%02lld\"",
                    static_cast<long long>(year), static_cast<long long>(month),
                    static_cast<long long>(day), static_cast<long long>(rest / 3600),
                    static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace epg::guide
