// normalise_timestamp: XMLTV local times with offsets to UTC text.
#include "epg/guide/timestamp.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "epg/core/errors.hpp"
#include "support/test_support.hpp"

namespace epg::guide {
namespace {

using test_support::case_name;
using ::testing::ThrowsMessage;

// The test body reads only value and utc, so a row states one input and its one right answer. The
// three instantiations below share this type, which lets a new input form be covered by adding a
// row and no new test code.
struct ValidCase {
  const char* name;
  // The raw text as it goes to the parser, with any leading, inner or trailing white space being
  // part of the case.
  const char* value;
  // Always 19 characters, with the year padded to four digits, as in "0001-01-01 00:00:00".
  const char* utc;
};

// Holds no state. It exists so that the suites FourteenDigits, InitialSubstrings and ZoneNames can
// all feed the same test.
class ValidTimestampTest : public ::testing::TestWithParam<ValidCase> {};

// The offset is subtracted from the local time: 20:00 at -0300 becomes 23:00 UTC, and 20:00 at
// +0100 becomes 19:00. Missing fields are filled in before that, so "2021 +0100" is first
// 2021-01-01 00:00:00 and then moves back an hour into 2020.
TEST_P(ValidTimestampTest, ConvertsToUtc) {
  EXPECT_EQ(normalise_timestamp(GetParam().value), GetParam().utc) << GetParam().value;
}

// Expected values were computed with Python's datetime.
INSTANTIATE_TEST_SUITE_P(
    FourteenDigits, ValidTimestampTest,
    ::testing::Values(
        ValidCase{"NegativeOffset", "20210501200000 -0300", "2021-05-01 23:00:00"},
        ValidCase{"PositiveOffset", "20210501200000 +0100", "2021-05-01 19:00:00"},
        ValidCase{"OffsetWithoutSpace", "20210501200000+0200", "2021-05-01 18:00:00"},
        ValidCase{"ColonOffset", "20210501200000 +01:30", "2021-05-01 18:30:00"},
        ValidCase{"NoOffsetIsUtc", "20210501200000", "2021-05-01 20:00:00"},
        ValidCase{"SurroundingWhiteSpace", " \t20210501200000   +0000 \n", "2021-05-01 20:00:00"},
        ValidCase{"LargestOffsetEast", "20210501200000 +2359", "2021-04-30 20:01:00"},
        ValidCase{"LargestOffsetWest", "20210501200000 -23:59", "2021-05-02 19:59:00"},
        ValidCase{"IntoNextYear", "20231231233000 -0100", "2024-01-01 00:30:00"},
        ValidCase{"BackIntoLeapDay", "20240301003000 +0100", "2024-02-29 23:30:00"},
        ValidCase{"BackIntoCommonFebruary", "20230301003000 +0100", "2023-02-28 23:30:00"},
        ValidCase{"LeapDay2024", "20240229120000 +0000", "2024-02-29 12:00:00"},
        ValidCase{"LeapDay2000", "20000229120000", "2000-02-29 12:00:00"},
        ValidCase{"FirstSecondOfYearOne", "00010101010000 +0100", "0001-01-01 00:00:00"},
        ValidCase{"LastSecondOfYear9999", "99991231225959 -0100", "9999-12-31 23:59:59"}),
    case_name);

// Every shorter form the XMLTV DTD allows: missing fields take their smallest value.
INSTANTIATE_TEST_SUITE_P(
    InitialSubstrings, ValidTimestampTest,
    ::testing::Values(ValidCase{"Year", "2021", "2021-01-01 00:00:00"},
                      ValidCase{"YearWithOffset", "2021 +0100", "2020-12-31 23:00:00"},
                      ValidCase{"YearMonth", "202105", "2021-05-01 00:00:00"},
                      ValidCase{"YearMonthWithZone", "202105 BST", "2021-04-30 23:00:00"},
                      ValidCase{"Date", "20210501", "2021-05-01 00:00:00"},
                      ValidCase{"DateWithOffset", "20210501-0030", "2021-05-01 00:30:00"},
                      ValidCase{"Hour", "2021050120", "2021-05-01 20:00:00"},
                      ValidCase{"HourWithColonOffset", "2021050120 +05:30", "2021-05-01 14:30:00"},
                      ValidCase{"Minute", "202105012015", "2021-05-01 20:15:00"},
                      ValidCase{"MinuteWithOffset", "202105012015 -0200", "2021-05-01 22:15:00"},
                      // Two-digit minutes, not one-digit fields: 00:30 +0100 is 23:30, not 23:03.
                      ValidCase{"MinuteWithOffsetIntoPreviousDay", "200202240030 +0100",
                                "2002-02-23 23:30:00"},
                      ValidCase{"YearOneAlone", "0001", "0001-01-01 00:00:00"},
                      ValidCase{"LeapDayAsDate", "20240229", "2024-02-29 00:00:00"}),
    case_name);

// The zone names, and the DTD's own examples.
INSTANTIATE_TEST_SUITE_P(
    ZoneNames, ValidTimestampTest,
    ::testing::Values(ValidCase{"Utc", "20210501200000 UTC", "2021-05-01 20:00:00"},
                      ValidCase{"Gmt", "20210501200000 GMT", "2021-05-01 20:00:00"},
                      ValidCase{"Ut", "20210501200000 UT", "2021-05-01 20:00:00"},
                      ValidCase{"Zulu", "20210501200000 Z", "2021-05-01 20:00:00"},
                      ValidCase{"ZuluWithoutSpace", "20210501200000Z", "2021-05-01 20:00:00"},
                      ValidCase{"Bst", "20210501200000 BST", "2021-05-01 19:00:00"},
                      ValidCase{"BstWithoutSpace", "202105010030BST", "2021-04-30 23:30:00"},
                      ValidCase{"GmtAfterTab", "2021050120\tGMT", "2021-05-01 20:00:00"},
                      ValidCase{"DtdMinuteBst", "200007281733 BST", "2000-07-28 16:33:00"},
                      ValidCase{"DtdYearMonth", "200209", "2002-09-01 00:00:00"},
                      ValidCase{"DtdFullWithOffset", "19880523083000 +0300",
                                "1988-05-23 05:30:00"}),
    case_name);

// Each row must fail with exactly one message. Where an input breaks more than one rule, the row
// also fixes which check reports first.
struct InvalidCase {
  const char* name;
  // Also quoted unchanged inside the expected message, white space included.
  const char* value;
  const char* reason;  // the whole message after "invalid XMLTV time '<value>': "
};

// Separate from the valid fixture because its parameter type differs. Ranges, DigitCounts and
// Zones all run through it.
class InvalidTimestampTest : public ::testing::TestWithParam<InvalidCase> {};

// Given a plain string, ThrowsMessage compares the whole of what(), so the wording is part of what
// is tested: "202113" must give "invalid XMLTV time '202113': month out of range". The test also
// fails if nothing is thrown or if the exception is not a GuideError.
TEST_P(InvalidTimestampTest, ThrowsGuideErrorNamingTheValue) {
  const std::string value = GetParam().value;
  // The call sits in a lambda because the matcher has to make it itself in order to catch the
  // exception.
  EXPECT_THAT([&] { normalise_timestamp(value); },
              ThrowsMessage<GuideError>("invalid XMLTV time '" + value +
                                        "': " + std::string(GetParam().reason)));
}

// One text for every wrong count, whether too short, too long or odd. Changing the parser's
// message means changing this constant too.
constexpr const char* kDigitCount = "expected 4, 6, 8, 10, 12 or 14 digits of YYYYMMDDhhmmss";

// These rows sit just outside limits that the valid rows reach: +2359 is accepted and +2400 is
// not, and 29 February exists in 2000 but not in 1900, which is divisible by 100 but not by 400.
// The year is checked twice. A local year of 0 is "year out of range" even though the UTC result
// would be out of range as well, so the local check comes first. A valid local time can still fail
// once shifted: 0001-01-01 00:00 at +0100 would land in year 0.
INSTANTIATE_TEST_SUITE_P(
    Ranges, InvalidTimestampTest,
    ::testing::Values(
        InvalidCase{"MonthZero", "20210001000000 +0000", "month out of range"},
        InvalidCase{"Month13", "20211301000000 +0000", "month out of range"},
        InvalidCase{"Month13AsYearMonth", "202113", "month out of range"},
        InvalidCase{"DayZero", "20210500000000", "day out of range"},
        InvalidCase{"DayZeroAsDate", "20210500", "day out of range"},
        InvalidCase{"April31", "20210431000000", "day out of range"},
        InvalidCase{"February29CommonYear", "20230229000000", "day out of range"},
        InvalidCase{"February29In1900", "19000229000000", "day out of range"},
        InvalidCase{"Hour24", "20210501240000", "hour out of range"},
        InvalidCase{"Hour24AsHour", "2021050124 UTC", "hour out of range"},
        InvalidCase{"Minute60", "20210501206000", "minute out of range"},
        InvalidCase{"Minute60AsMinute", "202105012060", "minute out of range"},
        InvalidCase{"Second60", "20210501200060", "second out of range"},
        InvalidCase{"OffsetHours24", "20210501200000 +2400", "UTC offset hours out of range"},
        InvalidCase{"OffsetMinutes60", "20210501200000 -0160", "UTC offset minutes out of range"},
        InvalidCase{"ColonOffsetMinutes60", "20210501200000 +01:60",
                    "UTC offset minutes out of range"},
        InvalidCase{"ResultInYearZero", "00010101000000 +0100",
                    "UTC time outside the years 1 to 9999"},
        InvalidCase{"YearOneAloneEastOfUtc", "0001 BST", "UTC time outside the years 1 to 9999"},
        InvalidCase{"ResultInYear10000", "99991231230000 -0100",
                    "UTC time outside the years 1 to 9999"},
        InvalidCase{"LocalYearZero", "00000101120000 +0000", "year out of range"},
        InvalidCase{"LocalYearZeroAlone", "0000", "year out of range"}),
    case_name);

// The count covers the whole leading run of digits and nothing after it. "2021050 +0000" therefore
// counts as 7, and 16 digits are refused outright, not read as 14 with two left over. A zone with
// no time before it has a count of zero and gets this same message, not one about zones.
INSTANTIATE_TEST_SUITE_P(
    DigitCounts, InvalidTimestampTest,
    ::testing::Values(InvalidCase{"Empty", "", kDigitCount},
                      InvalidCase{"Three", "202", kDigitCount},
                      InvalidCase{"Five", "20210", kDigitCount},
                      InvalidCase{"Seven", "2021050 +0000", kDigitCount},
                      InvalidCase{"Nine", "202105012", kDigitCount},
                      InvalidCase{"Eleven", "20210501200 BST", kDigitCount},
                      InvalidCase{"Thirteen", "2021050120000 +0000", kDigitCount},
                      InvalidCase{"Fifteen", "202105012000001 +0000", kDigitCount},
                      InvalidCase{"Sixteen", "2021050120000000", kDigitCount},
                      InvalidCase{"ZoneOnly", "UTC", kDigitCount},
                      InvalidCase{"OffsetOnly", "+0100", kDigitCount}),
    case_name);

// The first character after the digits and white space picks the message. A letter starts a zone
// name, which is matched in upper case only and quoted with everything that follows, as in 'UTC
// GMT'. A sign starts an offset, which must be hhmm or hh:mm with nothing behind it. Anything else
// is unexpected. "2021-05-01 20:00:00" shows the effect: "2021" is a complete year, so "-05-01
// 20:00:00" is taken as an offset and is malformed.
INSTANTIATE_TEST_SUITE_P(
    Zones, InvalidTimestampTest,
    ::testing::Values(
        InvalidCase{"Cet", "20210501200000 CET", "unknown time zone 'CET'"},
        InvalidCase{"Est", "202105012000 EST", "unknown time zone 'EST'"},
        InvalidCase{"LowerCaseUtc", "20210501200000 utc", "unknown time zone 'utc'"},
        InvalidCase{"TrailingAfterZulu", "20210501200000 Zulu", "unknown time zone 'Zulu'"},
        InvalidCase{"NameAndOffset", "20210501200000 BST+0100", "unknown time zone 'BST+0100'"},
        InvalidCase{"TwoNames", "20210501 UTC GMT", "unknown time zone 'UTC GMT'"},
        InvalidCase{"ShortOffset", "20210501200000 +01", "malformed UTC offset"},
        InvalidCase{"ColonlessSixCharacters", "20210501200000 +01300", "malformed UTC offset"},
        InvalidCase{"TrailingAfterOffset", "20210501200000 +0100x", "malformed UTC offset"},
        InvalidCase{"Separators", "2021-05-01 20:00:00", "malformed UTC offset"},
        InvalidCase{"OffsetWithoutSign", "20210501200000 0100",
                    "unexpected characters after the time"},
        InvalidCase{"Punctuation", "202105 .", "unexpected characters after the time"}),
    case_name);

// Uses the same input as the DtdMinuteBst row, so both entry points are held to one answer: 17:33
// BST less an hour, with the missing seconds as 00.
TEST(UtcTimestampTest, ArrayFormMatchesTheString) {
  const UtcTimestamp utc = utc_timestamp("200007281733 BST");
  // The string is built from data() and size(), so no terminator is needed. The array must hold
  // exactly the 19 characters of text, since an extra NUL counted in its size would make the
  // comparison fail.
  EXPECT_EQ(std::string(utc.data(), utc.size()), "2000-07-28 16:33:00");
}

}  // namespace
}  // namespace epg::guide
