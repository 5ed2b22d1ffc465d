#include "runner/internal/agent/chatkeys/chatkeys.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/test_paths.hpp"

namespace qvl::chatkeys {
namespace {

using namespace std::chrono_literals;

std::vector<Key> Decode(std::string_view bytes) {
  ByteQueue q;
  q.Push(bytes);
  q.Close();
  std::vector<Key> keys;
  DecodeKeys(q, [&](const Key& k) { keys.push_back(k); }, 40ms);
  return keys;
}

Key N(std::string name) { return Key{std::move(name), 0, ""}; }
Key C(char32_t c) { return Key{"", c, ""}; }

struct Case {
  std::string bytes;
  std::vector<Key> want;
};

// The key-decoding table: every sequence the decoder knows, and the bytes
// it drops.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"\x01\x03\x04\x05\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x14\x15\x17\x7f",
       {N("ctrl+a"), N("ctrl+c"), N("ctrl+d"), N("ctrl+e"), N("backspace"), N("tab"), N("newline"), N("ctrl+k"),
        N("ctrl+l"), N("enter"), N("ctrl+n"), N("ctrl+o"), N("ctrl+p"), N("ctrl+t"), N("ctrl+u"), N("ctrl+w"),
        N("backspace")}},
      {"\x02\x06\x11", {}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D\x1b[F\x1b[H", {N("up"), N("down"), N("right"), N("left"), N("end"), N("home")}},
      {"\x1b[1;5C", {N("right")}},
      {"\x1bOA\x1bOH", {N("up"), N("home")}},
      {"\x1b[1~\x1b[7~\x1b[4~\x1b[8~\x1b[3~\x1b[5~\x1b[6~\x1b[3;2~\x1b[9~\x1b[12~",
       {N("home"), N("home"), N("end"), N("end"), N("delete"), N("pgup"), N("pgdn"), N("delete")}},
      {"\x1b\r", {N("newline")}},
      {"\x1bx", {}},
      {"\x1b", {N("esc")}},
      {"a \xc3\xa9\xe7\x95\x8c", {C('a'), C(' '), C(0xE9), C(0x754C)}},
      {"\xff\xc3", {}},
      {"\x1b[200~a\r\nb\rc\x1b[201~z", {Key{"paste", 0, "a\nb\nc"}, C('z')}},
      {"\x1b[200~cut short", {Key{"paste", 0, "cut short"}}},
      {"\x1b[1;5A\x1b[2~\x1b[5;3~\x1b[6~\x1bOF", {N("up"), N("pgup"), N("pgdn"), N("end")}},
      {"\x1b\x1b[A", {C('['), C('A')}},
      {"\x1b[Z\x1bOZ", {}},
      // A broken UTF-8 sequence is dropped up to the first byte that could
      // not continue it; what follows is read afresh.
      {"\xe4" "a b", {C(' '), C('b')}},
      {"\xf8" "ab", {C('a'), C('b')}},
      {"\xe0\x80\x80x", {C('x')}},
      {"\xed\xa0\x80y", {C('y')}},
      {"\xf0\x9f\x98\x80", {C(0x1F600)}},
      {"\xc2\x85\xe2\x80\xa8", {}},
      {"\x1b[200~\x1b[A\r\x1b[201~\r", {Key{"paste", 0, "\x1b[A\n"}, N("enter")}},
  };
  return cases;
}

TEST(ChatKeys, Table) {
  for (const auto& c : Cases()) EXPECT_EQ(Decode(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
}

// The pump reads whatever the terminal has; a sequence split between two
// reads decodes as when it came in one, as long as the rest comes within
// the wait.
TEST(ChatKeys, SplitAtEveryByteGivesTheSameKeys) {
  for (const auto& c : Cases()) {
    if (c.want == std::vector<Key>{N("esc")}) continue;  // its key is the wait running out
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      ByteQueue q;
      std::vector<Key> keys;
      std::jthread decoder([&] { DecodeKeys(q, [&](const Key& k) { keys.push_back(k); }, 10s); });
      q.Push(std::string_view(c.bytes).substr(0, cut));
      // Let the decoder take the first read before the second arrives.
      while (q.Pending() > 0) std::this_thread::yield();
      q.Push(std::string_view(c.bytes).substr(cut));
      q.Close();
      decoder.join();
      EXPECT_EQ(keys, c.want) << ::testing::PrintToString(c.bytes) << " cut at " << cut;
    }
  }
}

// A string read without waits, so long inputs cost no locking.
class Bytes : public ByteSource {
 public:
  explicit Bytes(std::string b) : b_(std::move(b)) {}
  std::optional<unsigned char> Next(std::chrono::milliseconds) override {
    if (at_ >= b_.size()) return std::nullopt;
    return static_cast<unsigned char>(b_[at_++]);
  }
  bool Done() override { return at_ >= b_.size(); }

 private:
  std::string b_;
  size_t at_ = 0;
};

TEST(ChatKeys, PastePastTheLimitIsDroppedNotTyped) {
  // The paste opener has been read; then 20 bytes with line breaks, the end
  // mark, and one typed key after it.
  Bytes in("0123456789\r\nabcdefgh\r\x1b[201~z");
  EXPECT_EQ(ReadPaste(in, 1s, 4), "0123");
  std::vector<Key> keys;
  DecodeKeys(in, [&](const Key& k) { keys.push_back(k); }, 1s);
  EXPECT_EQ(keys, std::vector<Key>{C('z')});
  // An end mark split across the limit is still found.
  Bytes edge("abc\x1b[201~q");
  EXPECT_EQ(ReadPaste(edge, 1s, 5), "abc");
  EXPECT_EQ(edge.Next(1s), std::optional<unsigned char>('q'));
}

TEST(ChatKeys, LoneEscWaitsForTheRest) {
  ByteQueue q;
  std::vector<Key> keys;
  std::jthread decoder([&] { DecodeKeys(q, [&](const Key& k) { keys.push_back(k); }, 40ms); });
  q.Push("\x1b");
  std::this_thread::sleep_for(150ms);
  q.Push("[A");
  q.Close();
  decoder.join();
  EXPECT_EQ(keys, (std::vector<Key>{N("esc"), C('['), C('A')}));
}

TEST(ChatKeys, CsiKeyNames) {
  EXPECT_EQ(CsiKey('~', "5"), "pgup");
  EXPECT_EQ(CsiKey('~', "15"), "");
  EXPECT_EQ(CsiKey('Z', ""), "");
}

}  // namespace
}  // namespace qvl::chatkeys

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(AgentFuzzCorpus, ChatkeysReplays) {
  auto n = qvl::base::ReplayCorpus(qvl::base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus/chatkeys", LLVMFuzzerTestOneInput);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0);
}
