// The television's protocol against a television played here: a TLS
// WebSocket server on loopback with a certificate of its own.
#include "runner/internal/features/tvremote/ssap.hpp"

#include <gtest/gtest.h>

#include "runner/internal/features/tvtest/tvtest.hpp"

namespace qvl::tvremote {
namespace {

using base::Json;
using tvtest::Television;

// The state of `tv`.
State Awake(const TV& tv, std::string* learnt = nullptr) { return Status(Context::Background(), tv, learnt); }

TEST(SSAP, PairingWaitsThroughThePromptAndPinsTheCertificate) {
  Television tv;
  auto paired = Pair(Context::Background(), "  " + tv.URL() + " ", "");
  ASSERT_TRUE(paired) << paired.error().Message();
  EXPECT_EQ(paired->Key, "k-new");
  EXPECT_EQ(paired->Pin, tv.Pin());
  EXPECT_EQ(paired->Model, "Model X-55");
  EXPECT_EQ(paired->Name, "Model X-55");
  EXPECT_EQ(paired->MACs, (std::vector<std::string>{"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:02"}));
  // Ids start again on a new connection; the payload-less request sends none.
  auto reqs = tv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["id"], "qvl_1");
  EXPECT_EQ(reqs[1]["id"], "qvl_2");
  EXPECT_FALSE(reqs[0].contains("payload"));

  tv.accept = false;
  auto declined = Pair(Context::Background(), tv.URL(), "Living");
  ASSERT_FALSE(declined);
  EXPECT_TRUE(Is(declined.error(), ErrKeyRefused));
  EXPECT_EQ(declined.error().Message(), std::string(ErrKeyRefused.message) + " (rejected by user)");
}

TEST(SSAP, StatusAndActionsOverAPairedConnection) {
  Television tv;
  TV paired{.ID = "t", .Name = "n", .Host = tv.URL(), .MACs = {"aa:bb:cc:00:00:01"}, .Key = "k-old", .Pin = tv.Pin()};
  State st = Awake(paired);
  EXPECT_EQ(st.Power, "on") << st.Note;
  EXPECT_EQ(st.Volume, 12);
  EXPECT_TRUE(st.Muted);
  EXPECT_EQ(st.App, "netflix");
  ASSERT_EQ(st.Apps.size(), 1u);
  EXPECT_EQ(st.Apps[0].title, "Netflix");
  ASSERT_EQ(st.Inputs.size(), 1u);
  EXPECT_TRUE(st.Inputs[0].connected);

  const size_t before = tv.Requests().size();
  std::vector<std::string> woke;
  const Waker wake = [&](const std::vector<std::string>& macs) -> Result<> {
    woke = macs;
    return Ok();
  };
  ASSERT_TRUE(Act(Context::Background(), {.Kind = "volume_set", .Level = 30}, paired, wake));
  auto reqs = tv.Requests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(base::Marshal(reqs.back()),
            R"({"id":"qvl_1","type":"request","uri":"ssap://audio/setVolume","payload":{"volume":30}})");
  // A refused action sends nothing; power_on wakes and dials nothing.
  auto bad = Act(Context::Background(), {.Kind = "volume_set", .Level = 101}, paired, wake);
  EXPECT_TRUE(!bad && Is(bad.error(), ErrBadAction));
  ASSERT_TRUE(Act(Context::Background(), {.Kind = "power_on"}, paired, wake));
  EXPECT_EQ(woke, paired.MACs);
  EXPECT_EQ(tv.Requests().size(), before + 1);
  auto refused = Act(Context::Background(), {.Kind = "input", .Input = "HDMI_9"}, paired, wake);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "tv refused ssap://tv/switchInput: no such input");
}

TEST(SSAP, KeyRefusedCertificateChangedAndAsleep) {
  Television tv;
  TV revoked{.Host = tv.URL(), .Key = "k-gone", .Pin = tv.Pin()};
  // A stranger's key fails at once, without waiting for the prompt.
  State unpaired = Awake(revoked);
  EXPECT_EQ(unpaired.Power, "unpaired");
  EXPECT_EQ(unpaired.Note, ErrKeyRefused.message);

  // Another certificate than the pinned one: refused before the key is sent.
  Television other;
  TV moved{.Host = other.URL(), .Key = "k-old", .Pin = tv.Pin()};
  auto changed = Act(Context::Background(), {.Kind = "play"}, moved, nullptr);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(Is(changed.error(), ErrCertChanged)) << changed.error().Message();
  EXPECT_EQ(Awake(moved).Power, "error");
  EXPECT_TRUE(other.Requests().empty());

  // Nothing listening: asleep, with nothing else in the state.
  TV off{.Host = "wss://127.0.0.1:1/", .Key = "k-old"};
  State asleep = Status(Context::Background(), off);
  EXPECT_EQ(asleep.Power, "asleep");
  EXPECT_TRUE(asleep.Note.empty());
  EXPECT_TRUE(asleep.Apps.empty());
  EXPECT_TRUE(Is(Act(Context::Background(), {.Kind = "play"}, off, nullptr).error(), ErrAsleep));
  // A plain connection is dialled only on this machine.
  TV clear{.Host = "ws://192.0.2.1:3000/", .Key = "k-old"};
  auto refused = Act(Context::Background(), {.Kind = "play"}, clear, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrAsleep));
  EXPECT_NE(refused.error().Message().find("only on this machine"), std::string::npos);
}

TEST(SSAP, ATelevisionWithoutAPinIsTrustedOnFirstUseOnce) {
  Television tv;
  TV unpinned{.Host = tv.URL(), .Key = "k-old"};
  std::string learnt;
  EXPECT_EQ(Awake(unpinned, &learnt).Power, "on");
  EXPECT_EQ(learnt, tv.Pin());
  // Kept, the pin refuses another certificate at the same record.
  Television other;
  TV kept{.Host = other.URL(), .Key = "k-old", .Pin = learnt};
  std::string again;
  EXPECT_EQ(Awake(kept, &again).Power, "error");
  EXPECT_TRUE(again.empty());
}

}  // namespace
}  // namespace qvl::tvremote
