/*
 * Checks the wire format over real socket pairs and in memory, and the folder rules against real
 * folders with the environment changed for the length of a scope. The frame tests mostly put bytes
 * on one end of a Pair and read them from the other, in order, so each read depends on the earlier
 * ones having taken exactly their own frame. The message tests compare exact JSON text, which
 * makes key order and left-out keys part of what is held fixed. The last test runs the fuzz entry
 * point over stored inputs.
 */
#include "runner/internal/terminals/ptydwire/ptydwire.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// Defined by the fuzz target, which must be linked into this test program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::ptydwire {
namespace {

// Two connected stream sockets, closed at the end of the test. A test that closes one early sets
// it to -1, so that the destructor does not close a number that may since belong to something
// else.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
};

TEST(Frames, LimitIsOneMebibyteOnBothSides) {
  Pair p;
  // Writes from a second thread because a full mebibyte may not fit in the socket's buffer: the
  // write would then block until somebody reads.
  std::jthread writer([&] {
    EXPECT_TRUE(WriteFrame(p.fd[0], kData, std::string(kMaxPayload, 'x')));
    EXPECT_TRUE(WriteFrame(p.fd[0], kControl, ""));
  });
  auto big = ReadFrame(p.fd[1]);
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ(big->kind, kData);
  EXPECT_EQ(big->payload.size(), kMaxPayload);
  auto empty = ReadFrame(p.fd[1]);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->kind, kControl);
  EXPECT_EQ(empty->payload, "");
  writer.join();
  // One byte over the limit is refused before anything is sent, so the stream is still at a frame
  // boundary for the raw bytes below.
  auto refused = WriteFrame(p.fd[0], kData, std::string(kMaxPayload + 1, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "ptyd: frame too big");
  // A header announcing too much is refused before any payload is read.
  const char head[] = {'D', 0x00, 0x10, 0x00, 0x01};
  // 00 10 00 01 is 1048577, one more than the limit. No payload follows, so a reader that went on
  // to fetch it would block here.
  ASSERT_EQ(::write(p.fd[0], head, sizeof head), 5);
  auto over = ReadFrame(p.fd[1]);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrFrameTooBig));
  // A stream that ends inside a payload is an error.
  const char torn[] = {'D', 0, 0, 0, 9, 'a', 'b'};
  // The refused header was read in full, so these bytes start a new frame: it promises nine
  // payload bytes and brings two.
  ASSERT_EQ(::write(p.fd[0], torn, sizeof torn), 7);
  ::close(p.fd[0]);
  // With the writing end closed, the reader meets the end of the stream instead of waiting for the
  // other seven bytes.
  p.fd[0] = -1;
  EXPECT_FALSE(ReadFrame(p.fd[1]));
}

// A stream of frames cut anywhere decodes to the frames wholly before the
// cut, and `used` says where the first unfinished one starts, so that a
// reader keeping its buffer drops exactly those bytes.
TEST(Frames, DecodingAPrefixTellsTheBytesOfTheWholeFrames) {
  std::string stream;
  // The offset just past each frame: 10, 29, 34 and 70039. The third frame is a bare header, since
  // its payload is empty.
  std::vector<size_t> ends;
  const std::vector<std::pair<char, std::string>> sent = {
      {kData, "first"}, {kControl, R"({"op":"reads"})"}, {kData, ""}, {kData, std::string(70000, 'y')}};
  for (const auto& [kind, payload] : sent) {
    AppendFrameHead(stream, kind, payload.size());
    stream += payload;
    ends.push_back(stream.size());
  }
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  ASSERT_EQ(stream.substr(0, 5), std::string("D\0\0\0\5", 5));
  // The cuts fall on nothing at all, inside a header, right after one, one byte short of a frame,
  // and on exact ends. ends[1] + 3 is 32, three bytes into the third header, so two frames come
  // out and `used` is 29.
  for (size_t cut : {size_t{0}, size_t{4}, size_t{5}, ends[0] - 1, ends[0], ends[1] + 3, ends[2], ends[3] - 1,
                     ends[3]}) {
    // A value that no cut can give, so a call that left `used` unset would show.
    size_t used = 99;
    auto got = DecodeFramesUsed(std::string_view(stream).substr(0, cut), &used);
    ASSERT_TRUE(got) << cut;
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    ASSERT_EQ(got->size(), whole) << cut;
    EXPECT_EQ(used, whole == 0 ? 0 : ends[whole - 1]) << cut;
    for (size_t i = 0; i < whole; ++i) {
      EXPECT_EQ((*got)[i].kind, sent[i].first) << cut;
      EXPECT_EQ((*got)[i].payload, sent[i].second) << cut;
    }
    // The older form leaves the same rest.
    std::string rest;
    auto old = DecodeFrames(std::string_view(stream).substr(0, cut), &rest);
    ASSERT_TRUE(old);
    EXPECT_EQ(rest, stream.substr(used, cut - used)) << cut;
  }
  // ends[2] is where the fourth frame starts, so this reads the header of the long payload.
  EXPECT_EQ(FrameLength(stream.data() + ends[2]), 70000u);
  // A length past the limit fails the stream, whole or not.
  std::string bad;
  // AppendFrameHead does not check the limit, which lets the test make a header that EncodeFrame
  // would refuse.
  AppendFrameHead(bad, kData, kMaxPayload + 1);
  size_t used = 0;
  EXPECT_FALSE(DecodeFramesUsed(bad, &used));
  // Two good frames in front do not help: the call fails as a whole.
  EXPECT_FALSE(DecodeFramesUsed(stream.substr(0, ends[1]) + bad, &used));
}

TEST(Frames, AWriteToAGonePeerFailsWithoutEndingTheProcess) {
  // SIGPIPE keeps its default here, as in the runner: it would end the
  // test program.
  ::signal(SIGPIPE, SIG_DFL);
  Pair p;
  ::close(p.fd[1]);
  p.fd[1] = -1;
  // The other end is already closed, so the send fails with EPIPE at once and the error comes back
  // as a value.
  auto r = WriteMsg(p.fd[0], Msg{.op = "close"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("ptyd: write"), std::string::npos) << r.error().Message();
}

// Queues three frames before reading any: one with a descriptor, one without, and one whose
// descriptor nobody asks for. A pipe's writing end is passed because its reader can tell when the
// last copy is closed.
TEST(Frames, ADescriptorPassedWithAFrameIsTakenCloseOnExecAndOnlyWhenAskedFor) {
  Pair p;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  auto first = EncodeFrame(kControl, R"({"op":"attached"})");
  ASSERT_TRUE(first);
  // The whole frame must go in one send, since a short one would leave the next frame starting
  // inside this one.
  ASSERT_EQ(SendPassingFd(p.fd[0], first->data(), first->size(), pipe_fds[1], MSG_NOSIGNAL),
            static_cast<ssize_t>(first->size()));
  ASSERT_TRUE(WriteFrame(p.fd[0], kData, "after"));
  auto second = EncodeFrame(kData, "dropped");
  ASSERT_TRUE(second);
  ASSERT_EQ(SendPassingFd(p.fd[0], second->data(), second->size(), pipe_fds[1], MSG_NOSIGNAL),
            static_cast<ssize_t>(second->size()));
  ::close(pipe_fds[1]);
  // A stale number, to show that the call sets `passed` itself and does not take 42 for a
  // descriptor it already holds.
  int passed = 42;
  auto f = ReadFrameTakingFd(p.fd[1], &passed);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->payload, R"({"op":"attached"})");
  ASSERT_GE(passed, 0);
  EXPECT_NE(::fcntl(passed, F_GETFD) & FD_CLOEXEC, 0);
  // It is the pipe's writing end: what goes in comes out of the other.
  ASSERT_EQ(::write(passed, "z", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'z');
  ::close(passed);
  // A frame without one leaves none.
  auto plain = ReadFrameTakingFd(p.fd[1], &passed);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->payload, "after");
  EXPECT_EQ(passed, -1);
  // A reader that does not take descriptors gets the frame, and the
  // descriptor is let go: the pipe's reader sees its end.
  auto other = ReadFrame(p.fd[1]);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->payload, "dropped");
  // Read gives 0 only when no writing end is left open. The test has closed its own two, so a copy
  // kept by ReadFrame would make this block.
  EXPECT_EQ(::read(pipe_fds[0], &c, 1), 0);
  ::close(pipe_fds[0]);
}

TEST(Msg, KeysInOrderEmptyOnesLeftOutAndCodeZeroKept) {
  // A code of 0 is a value and is written; the message after it has no code at all, and the key is
  // missing.
  Msg m{.op = "exit", .exited = true, .code = 0};
  EXPECT_EQ(base::Marshal(ToJSON(m)), R"({"op":"exit","exited":true,"code":0})");
  Msg killed{.op = "exit", .exited = true};
  EXPECT_EQ(base::Marshal(ToJSON(killed)), R"({"op":"exit","exited":true})");
  // The tail is the two bytes 00 ff, which are neither a C string nor valid UTF-8. In base64 they
  // are "AP8=", and the decoded message must give both back.
  Msg open{.op = "open", .pid = 42, .argv = {"/bin/sh", "-l"}, .dir = "/w", .rows = 24, .cols = 80, .label = "L",
           .tail = std::string("\0\xff", 2)};
  const std::string wire = base::Marshal(ToJSON(open));
  EXPECT_EQ(wire, R"({"op":"open","pid":42,"argv":["/bin/sh","-l"],"dir":"/w","rows":24,"cols":80,"label":"L","tail":"AP8="})");
  auto back = DecodeMsg(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->argv, open.argv);
  EXPECT_EQ(back->tail, open.tail);
  EXPECT_EQ(back->cols, 80);
  auto bad = DecodeMsg("{nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("ptyd: bad control frame: ", 0), 0u) << bad.error().Message();
  // Rows go up to 65535, so 70000 is refused rather than wrapped.
  EXPECT_FALSE(DecodeMsg(R"({"op":"resize","rows":70000})"));
  // Unknown keys are passed over, so a peer may send members that this side does not know.
  EXPECT_TRUE(DecodeMsg(R"({"op":"x","unknown":[1,2]})"));
  Msg asks{.op = "attach", .hid = "h", .master = true};
  EXPECT_EQ(base::Marshal(ToJSON(asks)), R"({"op":"attach","hid":"h","master":true})");
  auto asked = DecodeMsg(R"({"op":"attach","master":true})");
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->master);
  EXPECT_FALSE(DecodeMsg(R"({"op":"attach"})")->master);
  // Only a JSON boolean will do; a string is an error and is not read as true or false.
  EXPECT_FALSE(DecodeMsg(R"({"op":"attach","master":"yes"})"));
}

TEST(Dir, NeverASharedFolder) {
  testutil::TempDir tmp("ptydwire");
  {
    testutil::ScopedEnv dir("QVL_PTYD_DIR", std::string("rel/ptyd"));
    // A relative value comes back unchanged, neither made absolute nor joined to the home folder.
    EXPECT_EQ(*Dir(), "rel/ptyd");
  }
  testutil::ScopedEnv none("QVL_PTYD_DIR", std::nullopt);
  {
    testutil::ScopedEnv home("HOME", std::nullopt);
    testutil::ScopedEnv tmpdir("TMPDIR", tmp.path());
    auto d = Dir();
    // Without a home there is no private place: no fall back to TMPDIR.
    if (d) {
      // rfind with position 0 matches only at the start, so this says that the path does not begin
      // with the temporary folder. Dir may also fail here; both outcomes pass.
      EXPECT_NE(d->rfind(tmp.path(), 0), 0u);
    }
  }
  testutil::ScopedEnv home("HOME", tmp.path());
  EXPECT_EQ(*SocketPath(), tmp.path() + "/.quorvel/ptyd.sock");
  // Made in advance with 0755, so that PrivateDir meets an existing folder and has to narrow it.
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/.quorvel", 0755));
  auto made = PrivateDir();
  ASSERT_TRUE(made) << made.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Dir, OnlyAFolderOfOursThatNobodyElseMayWriteTo) {
  testutil::TempDir tmp("ptydwire-private");
  // The link's target is itself a folder that would be accepted, so only the link can be the
  // reason for the refusal.
  const std::string other = tmp.path() + "/other";
  ASSERT_TRUE(base::MkdirAll(other, 0700));
  ASSERT_EQ(::symlink(other.c_str(), (tmp.path() + "/link").c_str()), 0);
  ASSERT_TRUE(base::WriteFileAtomic(tmp.path() + "/file", "x", 0600));
  struct Case {
    std::string name;
    int mode;  // made with this mode first; -1: not made here
    std::string refusal;  // "" when the folder is taken, at 0700
  };
  // The first two are taken and the others refused. "link" gets as far as CheckPrivate, whose
  // words it expects, while "file" expects other words, since making the folder already fails
  // there.
  const Case cases[] = {
      {"fresh/holder", -1, ""},
      {"readable", 0755, ""},
      {"group-writable", 0770, "is open to other users"},
      {"world-writable", 0777, "is open to other users"},
      {"sticky-shared", 01777, "is open to other users"},
      {"link", -1, "is not a folder"},
      {"file", -1, "not a directory"},
  };
  for (const auto& c : cases) {
    const std::string dir = tmp.path() + "/" + c.name;
    if (c.mode >= 0) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << c.name;
      // The mode given to mkdir is reduced by the umask: under 022, 0777 would become 0755 and the
      // folder would be accepted. chmod sets the exact mode.
      ASSERT_EQ(::chmod(dir.c_str(), static_cast<mode_t>(c.mode)), 0) << c.name;
    }
    testutil::ScopedEnv env("QVL_PTYD_DIR", dir);
    auto got = PrivateDir();
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      // The mask takes in the set-id and sticky bits as well, so the mode must be exactly 0700.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().Message().find(c.refusal), std::string::npos) << c.name << ": " << got.error().Message();
    }
  }
}

// The entry point aborts when a decoded message does not survive encoding and decoding, so a bad
// input ends the test program rather than failing one expectation.
TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/frames", LLVMFuzzerTestOneInput, 5); }

}  // namespace
}  // namespace qvl::ptydwire
