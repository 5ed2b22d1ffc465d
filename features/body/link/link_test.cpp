/*
 * Checks command encoding, line splitting, lease rules and reply pairing against a device in
 * memory, and the serial layer against a pseudo-terminal. A Rig starts a Service whose opener
 * hands out a FakePort over one shared FakeSpine. A command written there is passed to `answer`,
 * whose text lands in toRunner, where the service's reading task picks it up. Lease times follow a
 * clock that the test moves by hand, while the wait for a reply runs on real time.
 */
#include "features/body/link/link.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::features::body::link {
namespace {

using namespace std::chrono_literals;

TEST(Encode, EachKindAndItsRule) {
  struct Case {
    Action a;
    std::string line;  // "" when refused
    std::string error;
  };
  // Exactly the limit. The padded case is 63 bytes long before trimming and must pass, while 61
  // bytes without padding must fail.
  const std::string sixty(60, 's');
  const Case cases[] = {
      {{.Kind = "mic", .On = true}, "mic:on", ""},
      {{.Kind = "mic", .On = false}, "mic:off", ""},
      {{.Kind = "mic"}, "", "bad action: mic needs on"},
      {{.Kind = "say", .Text = "  " + sixty + " "}, "say:" + sixty, ""},
      {{.Kind = "say", .Text = sixty + "x"}, "", "bad action: say needs 1..60 bytes of text on one line"},
      {{.Kind = "say", .Text = "  "}, "", "bad action: say needs 1..60 bytes of text on one line"},
      {{.Kind = "say", .Text = "a\nb"}, "", "bad action: say needs 1..60 bytes of text on one line"},
      {{.Kind = "face", .Name = "happy"}, "face:happy", ""},
      {{.Kind = "face", .Name = "HAPPY"}, "", "bad action: unknown face \"HAPPY\""},
      {{.Kind = "ping"}, "ping", ""},
      {{.Kind = "stop"}, "stop", ""},
      {{.Kind = "drive", .Left = -100, .Right = 100}, "drive:-100,100", ""},
      {{.Kind = "drive", .Left = 5}, "", "bad action: drive needs left and right in -100..100"},
      {{.Kind = "drive", .Left = 101, .Right = 0}, "", "bad action: drive needs left and right in -100..100"},
      {{.Kind = "mouth", .Level = 0}, "mouth:0", ""},
      {{.Kind = "mouth", .Level = 4}, "", "bad action: mouth level is 0..3"},
      {{.Kind = "mouth", .Level = -1}, "", "bad action: mouth level is 0..3"},
      {{.Kind = "sound", .Name = "alert"}, "sound:alert", ""},
      {{.Kind = "sound", .Name = "boom"}, "", "bad action: unknown sound \"boom\""},
      {{.Kind = "dance"}, "", "bad action: unknown kind \"dance\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.Kind + " " + c.line + c.error);
    auto got = Encode(c.a);
    // An empty line selects the refusal branch, so a case without a line has to carry the full
    // error text.
    if (c.line.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrBadAction));
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.line);
    }
  }
}

// A spine in memory: what the runner writes is answered by `answer`.
struct FakeSpine {
  std::mutex mu;
  std::string toRunner;
  std::vector<std::string> written;
  // Write calls this on the thread that called Act, so a test may replace it between two Acts. It
  // runs with mu held and must not lock mu itself. An empty answer leaves the device silent.
  std::function<std::string(const std::string&)> answer = [](const std::string& line) {
    if (line == "ping") return std::string("pong\n");
    if (line.starts_with("face:")) return "ok face " + line.substr(5) + "\n";
    if (line.starts_with("mouth:")) return std::string();
    return "ok " + line + "\n";
  };
  bool gone = false;
};

class FakePort final : public Port {
 public:
  explicit FakePort(std::shared_ptr<FakeSpine> s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n, base::Duration wait) override {
    // Sleeps before locking, so that Write can get in meanwhile. The cap of 5 ms keeps tests
    // quick, as the service asks for 200 ms.
    std::this_thread::sleep_for(std::min<base::Duration>(wait, 5ms));
    std::lock_guard lock(s_->mu);
    if (s_->gone) return Fail(Error("unplugged", ErrNoBody));
    const size_t take = std::min(n, s_->toRunner.size());
    std::copy_n(s_->toRunner.data(), take, buf);
    s_->toRunner.erase(0, take);
    return take;
  }
  Result<> Write(std::string_view data) override {
    std::lock_guard lock(s_->mu);
    // Drops the line feed that Act puts after each command, so `written` and `answer` see the bare
    // text. Empty data would break the subtraction.
    std::string line(data.substr(0, data.size() - 1));
    s_->written.push_back(line);
    s_->toRunner += s_->answer(line);
    return Ok();
  }

 private:
  std::shared_ptr<FakeSpine> s_;
};

struct Rig {
  std::shared_ptr<FakeSpine> spine = std::make_shared<FakeSpine>();
  base::Time clock = base::Time::FromUnix(1796083200);
  std::mutex clockMu;
  // Declared last so that it is destroyed first: its destructor waits for the reading task, which
  // still uses the spine, the clock and clockMu through the callbacks. Moving it above them would
  // leave that task with dead members.
  std::shared_ptr<Service> svc;
  explicit Rig(base::Duration reply = 300ms) {
    svc = Service::Start(Context::Background(),
                         {.Find = [] { return std::vector<std::string>{"/dev/fake0"}; },
                          .Open = [this](const std::string&) -> Result<std::unique_ptr<Port>> {
                            return std::unique_ptr<Port>(std::make_unique<FakePort>(spine));
                          },
                          .Retry = 20ms,
                          .Reply = reply,
                          .Now = [this] {
                            std::lock_guard lock(clockMu);
                            return clock;
                          }});
  }
  void advance(base::Duration d) {
    std::lock_guard lock(clockMu);
    clock = clock.Add(d);
  }
  bool connected() {
    // Tries 200 times, 5 ms apart, so it gives up after about one second.
    for (int i = 0; i < 200; ++i) {
      if (svc->Status().Connected) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The text goes in as it stands, so the caller supplies the line feeds and may put several lines
  // into one call.
  void say(std::string line) {
    std::lock_guard lock(spine->mu);
    spine->toRunner += line;
  }
};

TEST(Service, LeaseRulesAndExpiry) {
  Rig rig;
  auto [first, took] = rig.svc->Take(" ann ", 10min);
  ASSERT_TRUE(took.has_value());
  EXPECT_EQ(first.Holder, "ann");
  auto [held, refused] = rig.svc->Take("bob", 10min);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrLeased));
  EXPECT_EQ(held.Holder, "ann");
  EXPECT_TRUE(Is(rig.svc->Release("bob").error(), ErrNeedsLease));
  rig.advance(5min);
  // Renewed at minute 5 for 10 minutes, the lease ends at minute 15, not 20. The later advance of
  // 10 minutes lands exactly on that end.
  auto [renewed, again] = rig.svc->Take("ann", 10min);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(renewed.Until, rig.clock.Add(10min));
  // Zero, negative and one second past the limit; 24 hours itself would be accepted. These
  // refusals leave ann's running lease as it was.
  for (auto ttl : {base::Duration(0), base::Duration(-5s), base::Duration(24h + 1s)}) {
    EXPECT_TRUE(Is(rig.svc->Take("ann", ttl).second.error(), ErrBadAction));
  }
  EXPECT_TRUE(Is(rig.svc->Take("  ", 1min).second.error(), ErrBadAction));
  rig.advance(10min);  // the lease ends exactly now: it no longer counts
  EXPECT_FALSE(rig.svc->Status().Lease.has_value());
  EXPECT_TRUE(rig.svc->Take("bob", 1min).second.has_value());
  EXPECT_TRUE(rig.svc->Release("bob").has_value());
  EXPECT_TRUE(rig.svc->Release("anyone").has_value());  // no lease: fine
}

TEST(Service, ActsRepliesAndTheLinesOfTheSpine) {
  Rig rig;
  // Without a body nothing is sent.
  auto no_lease = rig.svc->Act(Context::Background(), "ann", {.Kind = "face", .Name = "happy"});
  // Act looks at the lease before the port, so the answer is ErrNeedsLease whether or not the
  // reading task has connected by now.
  EXPECT_TRUE(Is(no_lease.second.error(), ErrNeedsLease));
  ASSERT_TRUE(rig.connected());
  EXPECT_EQ(rig.svc->Status().Port, "/dev/fake0");
  EXPECT_EQ(rig.svc->Status().Face, "search");

  // The empty holder shows that a ping works without a lease.
  auto ping = rig.svc->Act(Context::Background(), "", {.Kind = "ping"});
  ASSERT_TRUE(ping.second.has_value()) << ping.second.error().Message();
  EXPECT_EQ(ping.first, "pong");
  ASSERT_TRUE(rig.svc->Take("ann", 1min).second.has_value());
  auto face = rig.svc->Act(Context::Background(), "ann", {.Kind = "face", .Name = "happy"});
  ASSERT_TRUE(face.second.has_value());
  EXPECT_EQ(face.first, "ok face happy");
  // No waiting is needed here, because onLine stores the face before it queues the reply that let
  // Act return.
  EXPECT_EQ(rig.svc->Status().Face, "happy");
  auto mouth = rig.svc->Act(Context::Background(), "ann", {.Kind = "mouth", .Level = 0});
  ASSERT_TRUE(mouth.second.has_value());
  EXPECT_EQ(mouth.first, "");

  // The words after "err " become the end of the error message, while the first half of the pair
  // keeps the whole line.
  rig.spine->answer = [](const std::string&) { return std::string("err motor hot\n"); };
  auto refused = rig.svc->Act(Context::Background(), "ann", {.Kind = "drive", .Left = 10, .Right = 10});
  ASSERT_FALSE(refused.second.has_value());
  EXPECT_TRUE(Is(refused.second.error(), ErrRefused));
  EXPECT_EQ(refused.second.error().Message(), "the spine refused: motor hot");
  EXPECT_EQ(refused.first, "err motor hot");

  rig.spine->answer = [](const std::string&) { return std::string(); };
  auto silent = rig.svc->Act(Context::Background(), "ann", {.Kind = "stop"});
  EXPECT_TRUE(Is(silent.second.error(), ErrSilent));

  // One chunk with a carriage return, outer spaces and a blank line. Trimming and skipping leave
  // two lines, "linked" and "heard hello".
  rig.say("linked\r\n  heard hello  \n\n");
  EXPECT_TRUE(testutil::Eventually([&] { return rig.svc->Status().Linked; }));
  State st = rig.svc->Status();
  EXPECT_TRUE(st.Linked);
  EXPECT_EQ(st.LastLine, "heard hello");
  EXPECT_EQ(st.LastHeard, rig.clock);

  // Unplugged: the link goes and discovery comes back to the device.
  {
    std::lock_guard lock(rig.spine->mu);
    rig.spine->gone = true;
  }
  // Watches Linked rather than Connected: the opener still succeeds while `gone` is set, so the
  // port keeps coming back and failing on its first read.
  EXPECT_TRUE(testutil::Eventually([&] { return !rig.svc->Status().Linked; }));
  EXPECT_EQ(rig.svc->Status().Face, "happy");  // kept across reconnections
}

TEST(Service, TwoActsAtOnceAreSentOneAfterTheOther) {
  // The reply wait must outlast the pauses of 50 and 100 ms below. If the first command timed out,
  // it would free the way for the second and the order would prove nothing.
  Rig rig(2s);
  ASSERT_TRUE(rig.connected());
  ASSERT_TRUE(rig.svc->Take("ann", 1min).second.has_value());
  std::atomic<int> answered{0};
  // The spine answers the first command only after a pause; the second
  // must not be written before that answer.
  rig.spine->answer = [&](const std::string& line) {
    return line == "sound:yes" ? std::string() : "ok " + line + "\n";
  };
  std::jthread first([&] {
    auto r = rig.svc->Act(Context::Background(), "ann", {.Kind = "sound", .Name = "yes"});
    EXPECT_EQ(r.first, "ok late");
    ++answered;
  });
  std::this_thread::sleep_for(50ms);
  std::jthread second([&] {
    auto r = rig.svc->Act(Context::Background(), "ann", {.Kind = "sound", .Name = "no"});
    EXPECT_EQ(r.first, "ok sound:no");
    ++answered;
  });
  // Gives the second command time to be written if nothing held it back; without this pause the
  // check below could pass too early.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(rig.spine->mu);
    EXPECT_EQ(rig.spine->written.back(), "sound:yes") << "the second command was written too early";
  }
  // Answers the first command, which ends its Act and lets the second one write. Joining both
  // threads comes before the count is read.
  rig.say("ok late\n");
  first.join();
  second.join();
  EXPECT_EQ(answered.load(), 2);
}

TEST(LineSplitter, TrimsSkipsAndBoundsLines) {
  LineSplitter s;
  std::vector<std::string> got;
  const auto keep = [&](std::string_view l) { got.emplace_back(l); };
  ASSERT_TRUE(s.Feed("pon", keep));
  // Completes the "pon" kept from the first call. The closing "linked" has no line feed yet, so it
  // stays pending and is missing from the expected lines.
  ASSERT_TRUE(s.Feed("g\r\n\n  ok face sad \nlinked", keep));
  EXPECT_EQ(got, (std::vector<std::string>{"pong", "ok face sad"}));
  EXPECT_FALSE(s.Feed(std::string(kMaxLine + 1, 'x'), keep).has_value());
}

// The real serial layer over a pseudo-terminal: raw mode, lines both ways.
TEST(Serial, OpensAPseudoTerminalRawAndOnlyTheNamedPort) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  // The slave side cannot be opened until the master is unlocked. The master then plays the device
  // for the rest of the test.
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  auto port = OpenSerial(slave);
  ASSERT_TRUE(port.has_value()) << port.error().Message();
  ASSERT_TRUE((*port)->Write("ping\n"));
  char buf[64];
  ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // With output processing left on, the master would read "ping\r\n" instead.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "ping\n");  // no output processing
  ASSERT_EQ(::write(master, "pong\n", 5), 5);
  auto got = (*port)->Read(buf, sizeof buf, 1s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(buf, *got), "pong\n");
  ::close(master);

  ::setenv("QUORVEL_BODY_PORT", " /dev/does-not-exist ", 1);
  // The variable's value is trimmed and answered alone, without a look at whether the device
  // exists; that shows up when it is opened.
  EXPECT_EQ(FindSerial(), std::vector<std::string>{"/dev/does-not-exist"});
  ::unsetenv("QUORVEL_BODY_PORT");
  EXPECT_FALSE(OpenSerial("/dev/does-not-exist").has_value());
}

}  // namespace
}  // namespace qvl::features::body::link
