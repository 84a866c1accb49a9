// The memory of lost node contacts: when each is probed again, how the wait
// between probes grows, and the bounds on number and time.
#include <gtest/gtest.h>

#include <vector>

#include "lostcontacts.h"
#include "support/storeobjects.h"

namespace {

// A shared address with a nonzero port; the last test shows that a port of 0 is refused.
const TBXIPv4 kAddress(0x7F000001, 4100);

// Turns the result of takeDue into its ids in the order returned, so that a single vector
// comparison checks both membership and order.
std::vector<TBXOBJID> ids(const std::vector<TBXLostContacts::Contact>& contacts) {
  std::vector<TBXOBJID> out;
  for (const auto& c : contacts) out.push_back(c.id);
  return out;
}

// Trace: a contact remembered at 1000 with a first wait of 300 is due at 1300. Each probe doubles
// the previous wait (600, 1200, 2400) until the cap of 3600, which then repeats.
TEST(LostContacts, ProbedAfterAWaitThatDoublesUpToTheLongest) {
  TBXLostContacts lost;  // 300 s first, 3600 s at most
  const TBXOBJID a = tbxtest::idOfByte(1);
  lost.remember(a, kAddress, 1000);
  EXPECT_TRUE(lost.takeDue(1299, 5).empty()) << "not before the first wait";
  const auto first = lost.takeDue(1300, 5);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, a);
  EXPECT_EQ(first[0].address, kAddress);
  // Waits of 600, 1200, 2400, then 3600 for ever.
  int64_t now = 1300;
  for (int64_t wait : {600, 1200, 2400, 3600, 3600}) {
    // Each wait is checked one second early, when nothing comes back, and then exactly on time,
    // when the one contact does.
    EXPECT_TRUE(lost.takeDue(now + wait - 1, 5).empty()) << "after a wait of " << wait;
    now += wait;
    EXPECT_EQ(lost.takeDue(now, 5).size(), 1u) << "after a wait of " << wait;
  }
  EXPECT_TRUE(lost.holds(a)) << "a probe does not forget the contact";
}

// takeDue orders contacts by the time they were remembered, not by the order of the calls: c was
// remembered first but at time 30, so it comes last. The count of 2 caps each batch, and the
// remainder waits for the next call.
TEST(LostContacts, AFewAtATimeTheLongestWaitingFirst) {
  TBXLostContacts lost;
  const TBXOBJID a = tbxtest::idOfByte(1), b = tbxtest::idOfByte(2), c = tbxtest::idOfByte(3);
  lost.remember(c, kAddress, 30);
  lost.remember(a, kAddress, 10);
  lost.remember(b, kAddress, 20);
  EXPECT_EQ(ids(lost.takeDue(1000, 2)), (std::vector<TBXOBJID>{a, b}));
  EXPECT_EQ(ids(lost.takeDue(1000, 2)), (std::vector<TBXOBJID>{c}));
  // Contacts taken at 1000 are not due again at 1000, because each probe pushes back its next
  // probe time.
  EXPECT_TRUE(lost.takeDue(1000, 2).empty());
}

TEST(LostContacts, LostAgainKeepsItsBackoffButTakesTheNewAddress) {
  TBXLostContacts lost;
  const TBXOBJID a = tbxtest::idOfByte(1);
  lost.remember(a, kAddress, 0);
  ASSERT_EQ(lost.takeDue(300, 1).size(), 1u);
  // The probe found nobody and its node object expired again.
  const TBXIPv4 moved(0x7F000002, 4200);
  // The wait that started with the probe at 300 doubles to 600, so the contact is due at 900.
  // Restarting from this call with 300 seconds would make it due at 1000 instead.
  lost.remember(a, moved, 700);
  EXPECT_TRUE(lost.takeDue(899, 1).empty()) << "the doubled wait still runs";
  const auto due = lost.takeDue(900, 1);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].address, moved);
}

TEST(LostContacts, BoundedInNumberAndTime) {
  TBXLostContacts::Limits limits;
  limits.kept = 3;
  limits.keepSeconds = 5000;
  TBXLostContacts lost(limits);
  // Ids 1 to 4 are remembered at times 1 to 4. The fourth pushes out id 1, the one remembered
  // earliest, because kept allows only three.
  for (uint8_t k = 1; k <= 4; ++k) lost.remember(tbxtest::idOfByte(k), kAddress, k);
  EXPECT_EQ(lost.size(), 3u);
  EXPECT_FALSE(lost.holds(tbxtest::idOfByte(1))) << "the one lost longest ago goes";

  // At 5004, ids 2 and 3 are 5002 and 5001 seconds old and are dropped. Id 4 is exactly 5000
  // seconds old, so it is kept and returned as due. At 5005 it is 5001 seconds old and is dropped
  // instead of returned.
  EXPECT_EQ(lost.takeDue(5004, 10).size(), 1u) << "the first two are past their time";
  EXPECT_EQ(lost.size(), 1u);
  EXPECT_TRUE(lost.holds(tbxtest::idOfByte(4)));
  EXPECT_TRUE(lost.takeDue(5005, 10).empty());
  EXPECT_EQ(lost.size(), 0u);
}

TEST(LostContacts, RefusesWhatCannotBeProbedAndForgetsOnRequest) {
  TBXLostContacts lost;
  // A null id and a port of 0 are both ignored without any error.
  lost.remember(TBXOBJID::Null, kAddress, 0);
  lost.remember(tbxtest::idOfByte(1), TBXIPv4(0x7F000001, 0), 0);
  EXPECT_EQ(lost.size(), 0u) << "no id, or no port";
  lost.remember(tbxtest::idOfByte(2), kAddress, 0);
  lost.forget(tbxtest::idOfByte(2));
  EXPECT_EQ(lost.size(), 0u);
  EXPECT_TRUE(lost.takeDue(10000, 10).empty());
}

}  // namespace
