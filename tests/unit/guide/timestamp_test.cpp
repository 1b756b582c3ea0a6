// normalise_timestamp: XMLTV local times with offsets to UTC text.
#include "epg/guide/timestamp.hpp"

#include <gtest/gtest.h>

#include <string>

#include "epg/core/errors.hpp"

namespace epg::guide {
namespace {

struct ValidCase {
  const char* name;
  const char* value;
  const char* utc;
};

class ValidTimestampTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidTimestampTest, ConvertsToUtc) {
  EXPECT_EQ(normalise_timestamp(GetParam().value), GetParam().utc) << GetParam().value;
}

// Expected values were computed with Python's datetime.
INSTANTIATE_TEST_SUITE_P(
    Timestamps, ValidTimestampTest,
    ::testing::Values(
        ValidCase{"NegativeOffset", "20210501200000 -0300", "2021-05-01 23:00:00"},
        ValidCase{"PositiveOffset", "20210501200000 +0100", "2021-05-01 19:00:00"},
        ValidCase{"OffsetWithoutSpace", "20210501200000+0200", "2021-05-01 18:00:00"},
        ValidCase{"ColonOffset", "20210501200000 +01:30", "2021-05-01 18:30:00"},
        ValidCase{"ZuluOffset", "20210501200000 Z", "2021-05-01 20:00:00"},
        ValidCase{"ZuluWithoutSpace", "20210501200000Z", "2021-05-01 20:00:00"},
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
    [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
  const char* name;
  const char* value;
  const char* reason;  // a word the message must contain after the quoted value
};

class InvalidTimestampTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidTimestampTest, ThrowsGuideErrorNamingTheValue) {
  const std::string value = GetParam().value;
  try {
    const std::string result = normalise_timestamp(value);
    FAIL() << "accepted '" << value << "' as " << result;
  } catch (const GuideError& e) {
    const std::string message = e.what();
    const std::string prefix = "invalid XMLTV time '" + value + "': ";
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_NE(message.find(GetParam().reason, prefix.size()), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Timestamps, InvalidTimestampTest,
    ::testing::Values(
        InvalidCase{"MonthZero", "20210001000000 +0000", "month"},
        InvalidCase{"Month13", "20211301000000 +0000", "month"},
        InvalidCase{"DayZero", "20210500000000", "day"},
        InvalidCase{"April31", "20210431000000", "day"},
        InvalidCase{"February29CommonYear", "20230229000000", "day"},
        InvalidCase{"February29In1900", "19000229000000", "day"},
        InvalidCase{"Hour24", "20210501240000", "hour"},
        InvalidCase{"Minute60", "20210501206000", "minute"},
        InvalidCase{"Second60", "20210501200060", "second"},
        InvalidCase{"OffsetHours24", "20210501200000 +2400", "offset"},
        InvalidCase{"OffsetMinutes60", "20210501200000 -0160", "offset"},
        InvalidCase{"ColonOffsetMinutes60", "20210501200000 +01:60", "offset"},
        InvalidCase{"ShortOffset", "20210501200000 +01", "offset"},
        InvalidCase{"OffsetWithoutSign", "20210501200000 0100", "after the time"},
        InvalidCase{"TrailingAfterOffset", "20210501200000 +0100x", "offset"},
        InvalidCase{"TrailingAfterZulu", "20210501200000 Zulu", "after the time"},
        InvalidCase{"TooFewDigits", "2021050120000 +0000", "14 digits"},
        InvalidCase{"Empty", "", "14 digits"},
        InvalidCase{"Separators", "2021-05-01 20:00:00", "14 digits"},
        InvalidCase{"TooManyDigits", "202105012000001 +0000", "digits"},
        InvalidCase{"ResultInYearZero", "00010101000000 +0100", "1 to 9999"},
        InvalidCase{"ResultInYear10000", "99991231230000 -0100", "1 to 9999"},
        InvalidCase{"LocalYearZero", "00000101120000 +0000", "year"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimestampMessageTest, ReadsAsAnOperatorWouldExpect) {
  try {
    normalise_timestamp("20211301000000 +0000");
    FAIL() << "month 13 accepted";
  } catch (const GuideError& e) {
    EXPECT_STREQ(e.what(), "invalid XMLTV time '20211301000000 +0000': month out of range");
  }
}

}  // namespace
}  // namespace epg::guide
