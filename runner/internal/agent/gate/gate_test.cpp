#include "runner/internal/agent/gate/gate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

namespace qvl::gate {
namespace {

class Lines : public LineSource {
 public:
  explicit Lines(std::deque<LineRead> l) : lines_(std::move(l)) {}
  LineRead ReadLine() override {
    if (lines_.empty()) return {"", Error(ErrEOF)};
    LineRead r = lines_.front();
    lines_.pop_front();
    return r;
  }

 private:
  std::deque<LineRead> lines_;
};

TEST(Gate, YesWords) {
  for (const char* y : {"y", "Y", "  yes ", "YES"}) EXPECT_TRUE(IsYes(y)) << y;
  for (const char* n : {"yep", "n", "ok", "", "д"}) EXPECT_FALSE(IsYes(n)) << n;
}

TEST(TermGate, ShowsAndReads) {
  term::StringWriter out;
  TermGate g(std::make_unique<Lines>(std::deque<LineRead>{{" Yes ", {}}, {"", {}}, {"par", Error(ErrEOF)}}), &out,
             term::Palette{}, nullptr);
  Action write{"write", "a.go (+1 \u22121)", "", "- old\n+ new\n", "", ""};
  auto r = g.Confirm(write);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(out.str(), "\nwrite a.go (+1 \u22121)\n- old\n+ new\napply? type y and press Enter (anything else is no): yes\n");
  term::StringWriter out2;
  TermGate g2(std::make_unique<Lines>(std::deque<LineRead>{{"", {}}}), &out2, term::Palette{}, nullptr);
  Action run{"run", "", "make \x1b[31mtest", "to check", "", ""};
  r = g2.Confirm(run);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(out2.str(), "\nrun make \\e[31mtest\nto check\napply? type y and press Enter (anything else is no): no\n");
  // The rest of a line cut by the end still counts; the end itself is no.
  (void)g.Confirm(write);
  r = g.Confirm(write);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  r = g.Confirm(write);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(TermGate, ReadFailureIsAnError) {
  term::StringWriter out;
  TermGate g(std::make_unique<Lines>(std::deque<LineRead>{{"", Error("read /dev/tty: input/output error")}}), &out,
             term::Palette{}, nullptr);
  auto r = g.Ask("go on?");
  ASSERT_FALSE(r);
  EXPECT_EQ(out.str(), "go on? y and Enter, anything else is no: ");
}

TEST(TermGate, MarksAskAndAnswer) {
  term::StringWriter out;
  marks::Marker m(&out);
  TermGate g(std::make_unique<Lines>(std::deque<LineRead>{{"y", {}}}), &out, term::Palette{}, &m);
  ASSERT_TRUE(g.Confirm(Action{"run", "", "ls", "", "", ""}));
  const std::string s = out.str();
  EXPECT_NE(s.find("\"t\":\"ask\""), std::string::npos);
  EXPECT_NE(s.find("\"title\":\"ls\""), std::string::npos);
  EXPECT_NE(s.find("\"t\":\"answered\""), std::string::npos);
  EXPECT_NE(s.find("\"yes\":true"), std::string::npos);
}

TEST(FdLines, TypedAheadStays) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "y\nn\nrest", 8), 8);
  ::close(fds[1]);
  FdLines in(fds[0]);
  EXPECT_EQ(in.ReadLine().text, "y");
  EXPECT_EQ(in.ReadLine().text, "n");
  LineRead last = in.ReadLine();
  EXPECT_EQ(last.text, "rest");
  ASSERT_TRUE(last.err);
  EXPECT_TRUE(Is(*last.err, ErrEOF));
  ::close(fds[0]);
}

TEST(AllowGate, PermitsOnlyItsClasses) {
  term::StringWriter log;
  AllowGate g({"write"}, &log);
  auto w = g.Confirm(Action{"write", "a.go (+1 \u22120)", "", "", "", ""});
  ASSERT_TRUE(w);
  EXPECT_TRUE(*w);
  const std::string long_cmd(200, 'x');
  auto r = g.Confirm(Action{"run", "", long_cmd, "", "", ""});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto b = g.Confirm(Action{"run", "", "mcp__srv__tool", "", "mcp__srv__tool", ""});
  EXPECT_FALSE(*b);
  ASSERT_EQ(g.Seen().size(), 3u);
  EXPECT_EQ(g.Seen()[0], "allowed edit_file a.go (+1 \u22120)");
  EXPECT_EQ(g.Seen()[1], "refused run_command " + std::string(110, 'x') + "\u2026");
  EXPECT_EQ(g.Seen()[2], "refused run_command mcp__srv__tool");
  EXPECT_NE(log.str().find("  (nothing was run: `qvl -p` does this only with --allow run)\n"), std::string::npos);
  AllowGate none({}, nullptr);
  EXPECT_FALSE(*none.Confirm(Action{"write", "x", "", "", "", ""}));
  EXPECT_EQ(none.Seen()[0], "refused edit_file x");
}

}  // namespace
}  // namespace qvl::gate
