// PassSchedule's own arithmetic; the schedule as the service loop follows it is tested with the
// loop (service_test.cpp).
#include "epg/service/pass_schedule.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace epg {
namespace {

TEST(PassSchedule, PassesStartOneHourApartWhenTheyFitInIt) {
  PassSchedule schedule(1, 500);
  schedule.record(0, false, 500, 1700);
  const PassSchedule::Step step = schedule.next(1700);
  EXPECT_EQ(step.kind, PassSchedule::Step::Kind::kNextPass);
  EXPECT_DOUBLE_EQ(step.seconds, 2400);  // 500 + 3600 - 1700
  EXPECT_DOUBLE_EQ(schedule.next_pass_start(), 4100);
  EXPECT_THROW(schedule.record(1, false, 1700, 1700), std::out_of_range);
}

}  // namespace
}  // namespace epg
