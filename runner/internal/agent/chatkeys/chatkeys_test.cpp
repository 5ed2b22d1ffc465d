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

TEST(ChatKeys, Table) {
  struct Case {
    std::string bytes;
    std::vector<Key> want;
  };
  const Case cases[] = {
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
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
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
