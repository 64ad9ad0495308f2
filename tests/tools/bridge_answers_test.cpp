// What a bridge tells an H4 host when the link cannot carry its packets: which commands are
// still owed an answer, which connections a reboot took, and which tunnels are refused.
#include "host_answers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "h4_parser.h"

namespace bcsp_bridge {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

void See(CommandLedger& ledger, const Bytes& p) {
  ledger.Seen(p.data(), p.size());
}
void Send(CommandLedger& ledger, const Bytes& p) {
  ledger.Sent(p.data(), p.size());
}
Bytes Command(uint16_t opcode) {
  return {H4_COMMAND, static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8), 0};
}
Bytes Complete(uint16_t opcode) {
  return {
      H4_EVENT, 0x0E, 4, 1, static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8),
      0};
}

TEST(CommandLedger, KeepsWhatIsOwedAnAnswerOldestFirst) {
  CommandLedger ledger;
  for (uint16_t op : {0x1009, 0x0C14, 0x1009, 0x200B})
    Send(ledger, Command(op));
  // Answers by Command Complete and by Command Status (ours, as a bridge sends it), each
  // taking the oldest of its opcode; answers to nothing pending change nothing.
  See(ledger, Complete(0x1009));
  See(ledger, CommandStatusEvent(0x200B, 0));
  See(ledger, Complete(0x0C03));
  See(ledger, {H4_EVENT, 0x0E, 2, 1, 0x14});  // too short to name an opcode
  EXPECT_EQ(ledger.Pending(), 2u);
  EXPECT_THAT(ledger.FailPending(), ElementsAre(0x0C14, 0x1009));
  EXPECT_THAT(ledger.FailPending(), IsEmpty());
}

TEST(CommandLedger, HoldsBackALateAnswerToAFailedCommandOnly) {
  using Clock = CommandLedger::Clock;
  const Clock::time_point t0 = Clock::now();
  const auto late = CommandLedger::kLateAnswers;
  struct Case {
    const char* name;
    bool resent;                // the host sends the opcode again before the answer
    Clock::duration afterBack;  // when the answer comes, after the link is back
    bool passed;
  };
  for (const Case& c : {Case{"late answer", false, late / 2, false},
                        Case{"after the host sent it again", true, late / 2, true},
                        Case{"long after the link is back", false, late * 2, true}}) {
    SCOPED_TRACE(c.name);
    CommandLedger ledger;
    Send(ledger, Command(0x1009));
    EXPECT_THAT(ledger.FailPending(), ElementsAre(0x1009));
    ledger.Restored(t0);
    if (c.resent) Send(ledger, Command(0x1009));
    const Bytes answer = Complete(0x1009);
    EXPECT_EQ(ledger.Seen(answer.data(), answer.size(), t0 + c.afterBack), c.passed);
    // Held back once at most: the next answer always reaches the host.
    EXPECT_TRUE(ledger.Seen(answer.data(), answer.size(), t0 + c.afterBack));
  }
}

TEST(CommandLedger, KeepsNoCommandThatNoControllerAnswers) {
  CommandLedger ledger;
  Send(ledger, {H4_COMMAND, 0x00, 0xFC, 2, 0xC2, 0x00});  // the vendor tunnel
  Send(ledger, Command(0x0C35));                          // Host_Number_Of_Completed_Packets
  Send(ledger, {H4_ACL, 0x01, 0x00, 0x00, 0x00});
  Send(ledger, {H4_COMMAND, 0x09});  // too short
  EXPECT_EQ(ledger.Pending(), 0u);
}

TEST(CommandLedger, UnsentTakesBackTheLatestAndTheLimitDropsTheOldest) {
  CommandLedger ledger(3);
  for (uint16_t op : {0x1001, 0x1009, 0x1002, 0x1009})
    Send(ledger, Command(op));
  ledger.Unsent(0x1009);
  ledger.Unsent(0x0C03);  // never sent
  EXPECT_THAT(ledger.FailPending(), ElementsAre(0x1009, 0x1002));
}

TEST(ConnectionSet, FollowsTheControllersConnectionEvents) {
  ConnectionSet set;
  const std::vector<Bytes> events{
      // Connection Complete, handle 0x0041; one that failed (status 0x04) opens nothing.
      {H4_EVENT, 0x03, 11, 0x00, 0x41, 0x00, 1, 2, 3, 4, 5, 6, 1, 0},
      {H4_EVENT, 0x03, 11, 0x04, 0x47, 0x00, 1, 2, 3, 4, 5, 6, 1, 0},
      // LE Connection Complete 0x0040, Enhanced 0x0042 with flag bits set in the handle.
      {H4_EVENT, 0x3E, 19, 0x01, 0x00, 0x40, 0x00, 0, 0,    1,    2,
       3,        4,    5,  6,    0x18, 0,    0,    0, 0xF4, 0x01, 0},
      {H4_EVENT, 0x3E, 31, 0x0A, 0x00, 0x42, 0x30, 0, 0},
      // Another LE subevent (advertising report) and a repeated open change nothing.
      {H4_EVENT, 0x3E, 12, 0x02, 0x00, 0x43, 0x00},
      {H4_EVENT, 0x03, 11, 0x00, 0x41, 0x00, 1, 2, 3, 4, 5, 6, 1, 0},
      // 0x0040 closes (a failed disconnection closes nothing).
      {H4_EVENT, 0x05, 4, 0x00, 0x40, 0x00, 0x13},
      {H4_EVENT, 0x05, 4, 0x0C, 0x41, 0x00, 0x13},
  };
  for (const Bytes& e : events)
    set.Seen(e.data(), e.size());
  EXPECT_THAT(set.TakeOpen(), ElementsAre(0x0041, 0x0042));
  EXPECT_THAT(set.TakeOpen(), IsEmpty());
}

TEST(Tunnels, OntoTheLinksOwnChannelsAreTold) {
  struct Case {
    uint8_t descriptor;
    int channel;  // what the BCSP header would carry
    bool refused;
  };
  // Bits 6 and 7 are not interpreted; a header keeps the low 4 bits, so 0x10 and 0x11 land
  // on channels 0 and 1 as well.
  for (const Case& c :
       {Case{0x00, 0, true}, Case{0x01, 1, true}, Case{0xC1, 1, true}, Case{0x10, 0, true},
        Case{0x11, 1, true}, Case{0xC2, 2, false}, Case{0x07, 7, false}, Case{0x3F, 15, false}}) {
    SCOPED_TRACE(c.descriptor);
    const Bytes p{H4_COMMAND, 0x00, 0xFC, 3, c.descriptor, 0xC0, 0x00};
    EXPECT_EQ(TunnelChannel(p.data(), p.size()), c.channel);
    EXPECT_EQ(TunnelsOntoLinkChannel(p.data(), p.size()), c.refused);
  }
  // Not tunnels: another command, no descriptor, another packet type.
  for (const Bytes& p : {Bytes{H4_COMMAND, 0x09, 0x10, 0}, Bytes{H4_COMMAND, 0x00, 0xFC, 0},
                         Bytes{H4_ACL, 0x00, 0xFC, 1, 0x01}}) {
    EXPECT_EQ(TunnelChannel(p.data(), p.size()), -1);
    EXPECT_FALSE(TunnelsOntoLinkChannel(p.data(), p.size()));
  }
}

}  // namespace
}  // namespace bcsp_bridge
