/*
 * Runs the engine client against a scripted engine listening in a temporary directory, and runs
 * the stream readers on their own with hand-made bytes. A test registers answers under a method
 * and path, calls the client, then compares the result with what it expects and, where it matters,
 * with the request lines the engine recorded, which keep their query. An answer stays in force
 * until the same key gets another, so a test can repeat a call with one step changed. A request
 * with no registered answer gets a 404. Framed streams come from one helper, and the reader tests
 * feed the same bytes in pieces of several sizes, since the result must not depend on where a
 * chunk ends.
 */
#include "runner/internal/service/docker/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include <fmt/format.h>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/service/docker/fake_engine_test.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

// The libFuzzer entry point, declared here so that the corpus test at the end can call it as an
// ordinary function. The C linkage has to match the definition, or the link fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::docker {
namespace {

using namespace std::chrono_literals;

// Builds one frame as the engine streams it: stream number, three zero bytes, the payload length
// big-endian, then the payload. A payload of 70001 bytes (0x00011171) gives the length bytes 00 01
// 11 71.
std::string frame(int stream, std::string_view payload) {
  // Zero fill matters: bytes 1 to 3 are not written below, and a header whose middle bytes are not
  // zero is read as plain data.
  std::string h(8, '\0');
  h[0] = static_cast<char>(stream);
  const uint32_t n = static_cast<uint32_t>(payload.size());
  h[4] = static_cast<char>(n >> 24);
  h[5] = static_cast<char>(n >> 16);
  h[6] = static_cast<char>(n >> 8);
  h[7] = static_cast<char>(n);
  return h + std::string(payload);
}

// Gives each test its own directory, engine and client. The member order is part of the setup: the
// engine is built from the directory's path and the client from the engine's socket, and members
// are initialized in the order they are declared.
class EngineTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so an engine that did not come up
  // shows as one clear failure and not as a row of wrong answers.
  void SetUp() override { ASSERT_TRUE(engine_.Ok()); }
  testutil::TempDir dir_;
  testing::FakeEngine engine_{dir_.path()};
  Client client_{engine_.Socket(), 10s};
  Context ctx_ = Context::Background();
};

TEST_F(EngineTest, ContainersAreMappedWithPublishedPortsOnce) {
  // The first container is published on 8080 for both IPv4 and IPv6, which must fold into one
  // port. Its port 443 has no PublicPort and so drops out, and 5353/udp stays, leaving two of the
  // four entries. The second container leaves out Image, Status and Ports to show that missing
  // keys become empty values and not errors.
  engine_.Answer("GET /containers/json", 200, R"([
    {"Id":"0123456789abcdef0123","Names":["/web","/alias"],"Image":"nginx","State":"running","Status":"Up 2 hours",
     "Created":1700000000,"Ports":[
       {"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},
       {"IP":"::","PrivatePort":80,"PublicPort":8080,"Type":"tcp"},
       {"PrivatePort":443,"Type":"tcp"},
       {"IP":"0.0.0.0","PrivatePort":53,"PublicPort":5353,"Type":"udp"}]},
    {"Id":"short","Names":[],"State":"exited","Created":0}])");
  auto got = client_.Containers(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(base::Marshal(ToJSON((*got)[0])),
            R"({"id":"0123456789ab","name":"web","image":"nginx","state":"running","status":"Up 2 hours",)"
            R"("ports":[{"host":8080,"container":80,"proto":"tcp"},{"host":5353,"container":53,"proto":"udp"}],)"
            R"("createdAt":"2023-11-14T22:13:20Z"})");
  // A Created of 0 has to become the zero time, year 1, and not the Unix epoch of 1970; a missing
  // time would otherwise look like a real one.
  EXPECT_EQ(base::Marshal(ToJSON((*got)[1])),
            R"({"id":"short","name":"","image":"","state":"exited","status":"","ports":[],)"
            R"("createdAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(engine_.Seen(), std::vector<std::string>{"GET /containers/json?all=1"});
}

TEST_F(EngineTest, ImagesLoseDigestPrefixAndPlaceholderTags) {
  engine_.Answer("GET /images/json", 200, R"([
    {"Id":"sha256:aaaaaaaaaaaabbbbbbbbbbbbcccccccccccc","RepoTags":["app:1","<none>:<none>",""],"Size":1234,
     "Created":1700000000,"Containers":2},
    {"Id":"sha256:dddddddddddd","RepoTags":["<none>:<none>"],"Size":5,"Containers":-1}])");
  auto got = client_.Images(ctx_);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(base::Marshal(ToJSON((*got)[0])),
            R"({"id":"aaaaaaaaaaaa","tags":["app:1"],"dangling":false,"size":1234,"inUse":2,)"
            R"("createdAt":"2023-11-14T22:13:20Z"})");
  // Its one tag is the placeholder, so the list is empty after filtering, and that is what makes
  // an image dangling.
  EXPECT_TRUE((*got)[1].Dangling);
  EXPECT_EQ((*got)[1].InUse, -1);  // passed through as the engine counts
}

TEST_F(EngineTest, VolumesAndTheirUsage) {
  // The two volumes differ in what can go wrong: null Labels must read as no labels, and a
  // CreatedAt that is not a time must not fail the whole list. The +02:00 time comes back in UTC,
  // so 03:04:05 turns into 01:04:05Z.
  engine_.Answer("GET /volumes", 200, R"({"Volumes":[
    {"Name":"data","Driver":"local","Mountpoint":"/var/lib/docker/volumes/data/_data",
     "CreatedAt":"2024-01-02T03:04:05+02:00","Labels":null},
    {"Name":"3f9a","Driver":"local","Mountpoint":"/m","CreatedAt":"yesterday",
     "Labels":{"com.docker.volume.anonymous":""}}]})");
  engine_.Answer("GET /system/df", 200, R"({"Images":[],"Volumes":[
    {"Name":"data","UsageData":{"Size":4096,"RefCount":1}},{"Name":"3f9a"}]})");
  auto vols = client_.Volumes(ctx_);
  ASSERT_TRUE(vols) << vols.error().Message();
  ASSERT_EQ(vols->size(), 2u);
  EXPECT_EQ(base::Marshal(ToJSON((*vols)[0])),
            R"({"name":"data","driver":"local","mountpoint":"/var/lib/docker/volumes/data/_data",)"
            R"("anonymous":false,"createdAt":"2024-01-02T01:04:05Z"})");
  EXPECT_TRUE((*vols)[1].Anonymous);
  // "yesterday" does not parse, so the volume is still listed, with the zero time.
  EXPECT_EQ(base::FormatRFC3339((*vols)[1].CreatedAt), "0001-01-01T00:00:00Z");
  auto use = client_.Usage(ctx_);
  ASSERT_TRUE(use) << use.error().Message();
  // The volume without UsageData is left out of the map. A caller that looks up a name must
  // therefore expect to find none, which differs from a size of 0.
  EXPECT_EQ(base::Marshal(ToJSON(*use)), R"({"volumes":{"data":{"size":4096,"refCount":1}}})");
}

TEST_F(EngineTest, AnswersThatDoNotDecodeSayWhichList) {
  // Two kinds of unreadable answer, both with status 200: text that is not JSON, and valid JSON of
  // the wrong shape, an object where a list belongs.
  engine_.Answer("GET /containers/json", 200, "{not json");
  engine_.Answer("GET /images/json", 200, R"({"not":"a list"})");
  auto c = client_.Containers(ctx_);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("docker: unreadable container list: ")) << c.error().Message();
  // The engine did answer, so the error must not wrap ErrEngineUnavailable; callers use that
  // sentinel to tell "no engine" from "an engine that answered badly".
  EXPECT_FALSE(Is(c.error(), ErrEngineUnavailable));
  auto i = client_.Images(ctx_);
  ASSERT_FALSE(i);
  EXPECT_TRUE(i.error().Message().starts_with("docker: unreadable image list")) << i.error().Message();
}

TEST_F(EngineTest, LogsAskForTailLinesAndLoseTheirFraming) {
  const std::string framed = frame(1, "out one\n") + frame(2, "err two\n") + frame(1, "out three\n");
  engine_.Answer("GET /containers/web/logs", 200, framed);
  struct Case {
    int64_t tail;
    std::string query;
  };
  // Zero and negative tails both fall back to kDefaultTail, while a positive one is sent as given.
  // The scripted log is the same for all three, so the query is what tells the cases apart.
  for (const Case& c : {Case{0, "tail=200"}, Case{-5, "tail=200"}, Case{50, "tail=50"}}) {
    auto got = client_.Logs(ctx_, "web", c.tail);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "out one\nerr two\nout three\n");
    EXPECT_EQ(engine_.Seen().back(), "GET /containers/web/logs?stdout=1&stderr=1&" + c.query) << c.tail;
  }
}

// A log of numbered lines of varied length, exactly `size` bytes long (its
// last line padded to fit), and the longest line in it.
std::pair<std::string, size_t> numberedLines(size_t size) {
  std::string text;
  size_t longest = 0;
  for (int i = 0;; ++i) {
    // Seven digits, a space, 0 to 60 fill bytes and the newline make lines of 9 to 69 bytes. The
    // running number makes each line distinct, so a kept end cannot match the text at the wrong
    // place by chance.
    std::string line = fmt::format("{:07} {}\n", i, std::string(static_cast<size_t>(i % 61), 'x'));
    if (text.size() + line.size() > size) {
      // The last line takes exactly the room left, from 1 byte (a bare newline) up to 68. It is
      // empty only for a size of 0, and the check below is for that case, since back() on an empty
      // string is undefined.
      line = std::string(size - text.size(), 'z');
      if (!line.empty()) line.back() = '\n';
    }
    longest = std::max(longest, line.size());
    text += line;
    if (text.size() == size) return {text, longest};
  }
}

TEST_F(EngineTest, LogsKeepTheNewestTextUpToTheLimit) {
  struct Case {
    const char* name;
    size_t size;
    bool framed;
  };
  // The sizes sit around the limit on purpose: at exactly kLogLimit nothing may be lost, and one
  // byte more must already cost a whole line. The last two cases send the same 3 MiB with and
  // without framing, so both ways through the frame reader are cut alike.
  const Case cases[] = {
      {"a short log is unchanged", 300, true},
      {"a log of exactly the limit is whole", kLogLimit, true},
      {"one byte past the limit loses the cut line", kLogLimit + 1, true},
      {"3 MiB in frames of both streams", size_t{3} << 20, true},
      {"3 MiB from a terminal", size_t{3} << 20, false},
  };
  // One case's failure leaves the others to run.
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    const auto [text, longest] = numberedLines(c.size);
    std::string raw = text;
    if (c.framed) {
      // Frames of both streams and of uneven sizes, cutting through lines,
      // so the limit falls inside some frame after its header.
      raw.clear();
      // Five sizes against two alternating streams: as five is odd, each size lands on the other
      // stream in the next round. The sizes run from frames smaller than a header to one of 300000
      // bytes, which a reader is unlikely to get in one chunk.
      const size_t sizes[] = {1, 7, 4093, 70001, 300000};
      for (size_t at = 0, i = 0; at < text.size(); ++i) {
        // The last frame shrinks to what is left, so its header states the true length and the
        // stream ends on a frame boundary.
        const size_t n = std::min(sizes[i % std::size(sizes)], text.size() - at);
        raw += frame(static_cast<int>(1 + i % 2), std::string_view(text).substr(at, n));
        at += n;
      }
    }
    engine_.Answer("GET /containers/big/logs", 200, raw);
    // The tail is larger than needed and the scripted engine sends its whole answer whatever is
    // asked, so any cut comes from the byte limit.
    auto got = client_.Logs(ctx_, "big", 100000);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_LE(got->size(), kLogLimit);
    // The newest text, framing and all headers gone: an end of the log.
    ASSERT_TRUE(text.ends_with(*got)) << got->substr(0, 40);
    // The search starts at size - 2 to step over the newline that ends the text; it finds the end
    // of the line before, and one past that is where the last line starts.
    const std::string_view last = std::string_view(text).substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_TRUE(got->ends_with(last));
    if (text.size() <= kLogLimit) {
      EXPECT_EQ(*got, text);
    } else {
      // It starts at a line's start and loses no more than the cut line.
      EXPECT_EQ(text[text.size() - got->size() - 1], '\n');
      // For the case of kLogLimit + 1, the 1048577 bytes lose their first byte, which cuts the
      // 9-byte line "0000000 " with its newline. The rest of that line goes too, leaving 1048568
      // bytes. The bound is 1048576 - 69 = 1048507, so dropping a second long line as well could
      // be noticed.
      EXPECT_GT(got->size(), kLogLimit - longest);
    }
  };
  for (const Case& c : cases) check(c);
}

TEST(LogTail, PiecesOfAnySizeKeepTheSameEnd) {
  struct Case {
    std::string name, raw;
    size_t limit;
    std::string want;
  };
  // Without framing this is 11 + 7 + 6 = 24 bytes of text. The limits 13 and 14 below fall on
  // either side of the first line's end.
  const std::string three = frame(1, "first line\n") + frame(2, "second\n") + frame(1, "third\n");
  // With limit 14 the kept bytes begin with the first line's own newline and the byte dropped
  // before it is "e", so the cut is inside a line and that newline goes as well. With limit 13 the
  // newest dropped byte is the newline itself, so "second" is a whole line and stays. In the case
  // of limit 5, the kept "ghij" has no later line to start at; skipping to a line's end would
  // leave nothing, so the piece is kept.
  const std::vector<Case> cases = {
      {"a short log is unchanged", frame(1, "a\n") + frame(2, "b\n"), 20, "a\nb\n"},
      {"a cut inside a line starts at the next line", three, 14, "second\nthird\n"},
      {"a cut at a line's end keeps that line", three, 13, "second\nthird\n"},
      {"a frame whose header was dropped leaves only text", frame(1, "aaaa\n") + frame(2, "bbbb\n"), 7,
       "bbbb\n"},
      {"one line longer than the limit keeps its end", frame(1, "abcdefghij\n"), 5, "ghij\n"},
      {"terminal output is cut the same way", "plain one\nplain two\n", 12, "plain two\n"},
      {"a header cut short at the end is text", frame(1, "a\n") + std::string("\x01\0\0", 3), 20,
       std::string("a\n\x01\0\0", 5)},
      {"no room keeps nothing", frame(1, "abc\n"), 0, ""},
  };
  for (const Case& c : cases) {
    // Pieces of 1 and 3 bytes split headers, 8 is the header's own length, and 1000 is more than
    // any case holds and so feeds it whole. The reader has to carry a part of a header over
    // between calls to give the same text each time.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{1000}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      LogTail tail(c.limit);
      for (size_t at = 0; at < c.raw.size(); at += piece) tail.Feed(std::string_view(c.raw).substr(at, piece));
      EXPECT_EQ(tail.Finish(), c.want);
    }
  }
}

TEST(Demux, Frames) {
  struct Case {
    const char* name;
    std::string raw;
    std::string want;
  };
  // The strings with zero bytes are built with an explicit length, as a plain literal would end at
  // its first zero. Cutting the frame of "bcdef" to 10 bytes leaves its 8-byte header and "bc",
  // hence "abc". In the case of plain text after a frame, the eight bytes "tail tex" are not a
  // header, so they and all that follows count as text.
  const Case cases[] = {
      {"terminal output is verbatim", "plain text\nwith lines\n", "plain text\nwith lines\n"},
      {"frames of both streams join in order", frame(1, "a") + frame(2, "b") + frame(1, "c"), "abc"},
      {"a stream ending in a header keeps those bytes", frame(1, "a") + std::string("\x01\0\0", 3),
       std::string("a\x01\0\0", 4)},
      {"a cut frame gives what arrived", frame(1, "a") + frame(2, "bcdef").substr(0, 10), "abc"},
      {"plain text after frames is kept", frame(1, "a") + "tail text", "atail text"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Demux(c.raw), c.want) << c.name;
}

TEST_F(EngineTest, ActionsAcceptNotModifiedAndRefuseOtherWords) {
  // One answer for each way a status is read: 304 is success, an error with a JSON body gives its
  // `message`, and an error with a plain body gives the trimmed text.
  engine_.Answer("POST /containers/web/stop", 304, "");
  engine_.Answer("POST /containers/web/start", 500, R"({"message":"port is already allocated"})");
  engine_.Answer("POST /containers/web/restart", 409, "  conflict  \n");
  EXPECT_TRUE(client_.Act(ctx_, "web", "stop"));
  auto start = client_.Act(ctx_, "web", "start");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(), "docker: port is already allocated");
  auto restart = client_.Act(ctx_, "web", "restart");
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().Message(), "docker: conflict");
  // The number of requests is taken before the unknown word is tried, so that the check after it
  // shows the word was refused without the engine being asked.
  const size_t before = engine_.Seen().size();
  auto pause = client_.Act(ctx_, "web", "pause");
  ASSERT_FALSE(pause);
  EXPECT_EQ(pause.error().Message(), R"(docker: unknown action "pause")");
  EXPECT_EQ(engine_.Seen().size(), before);
}

TEST_F(EngineTest, NamesReachTheEngineAsOneSegment) {
  (void)client_.Act(ctx_, "../images/x?force=1", "start");
  (void)client_.RemoveImage(ctx_, "../../containers/web");
  (void)client_.RemoveVolume(ctx_, "a/b#c");
  (void)client_.Logs(ctx_, "x?tail=1", 0);
  // No answers are registered, so the calls fail and their results are ignored; what counts is the
  // request line. The slash, question mark and hash are escaped, while "=" and the dots stay,
  // which is harmless inside a segment that also holds other characters.
  EXPECT_EQ(engine_.Seen(), (std::vector<std::string>{
                                "POST /containers/..%2Fimages%2Fx%3Fforce=1/start",
                                "DELETE /images/..%2F..%2Fcontainers%2Fweb",
                                "DELETE /volumes/a%2Fb%23c",
                                "GET /containers/x%3Ftail=1/logs?stdout=1&stderr=1&tail=200",
                            }));
  // Escaping cannot help these three: dots are not escaped, so "." and ".." would still be path
  // steps, and an empty name would address the whole collection. They have to be refused.
  for (std::string_view bad : {"", ".", ".."}) {
    auto r = client_.RemoveVolume(ctx_, bad);
    EXPECT_FALSE(r) << bad;
  }
  // Still the four requests from above, so none of the refused names reached the engine.
  EXPECT_EQ(engine_.Seen().size(), 4u);
}

TEST_F(EngineTest, RemovalsTakeOkAndNoContent) {
  engine_.Answer("DELETE /images/abc", 200, "[]");
  engine_.Answer("DELETE /volumes/data", 204, "");
  engine_.Answer("DELETE /images/used", 409, R"({"message":"image is being used by running container 1f"})");
  EXPECT_TRUE(client_.RemoveImage(ctx_, "abc"));
  EXPECT_TRUE(client_.RemoveVolume(ctx_, "data"));
  auto used = client_.RemoveImage(ctx_, "used");
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().Message(), "docker: image is being used by running container 1f");
}

TEST_F(EngineTest, FindByNameTakesTheExactNameOnly) {
  // The container listed first has a name that merely begins with the wanted one. A prefix or
  // substring match would return "aaa" here.
  engine_.Answer("GET /containers/json", 200,
                 R"([{"Id":"aaa","Names":["/quorvel-local-ai-old"],"Image":"x","State":"exited"},
                     {"Id":"bbb","Names":["/quorvel-local-ai"],"Image":"sha256:ff","State":"running"}])");
  auto got = client_.FindByName(ctx_, "quorvel-local-ai");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->second);
  EXPECT_EQ(got->first.ID, "bbb");
  EXPECT_EQ(got->first.Image, "sha256:ff");
  EXPECT_EQ(got->first.State, "running");
  // Absence is a successful result with false and an empty container. It is kept apart from the
  // failed listing below, where the caller cannot know whether the container exists.
  auto none = client_.FindByName(ctx_, "quorvel");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->second);
  EXPECT_TRUE(none->first.ID.empty());
  engine_.Answer("GET /containers/json", 500, R"({"message":"boom"})");
  auto failed = client_.FindByName(ctx_, "quorvel-local-ai");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "docker: boom");
}

TEST_F(EngineTest, HasImageReadsPresentAbsentAndErrors) {
  engine_.Answer("GET /images/ollama/ollama:latest/json", 200, "{}");
  auto yes = client_.HasImage(ctx_, "ollama/ollama:latest");
  ASSERT_TRUE(yes) << yes.error().Message();
  EXPECT_TRUE(*yes);
  // Nothing is registered for this reference, so the engine's 404 is read as "not there". Another
  // failing status, such as the 500 below, is an error and must not pass for an absent image.
  auto no = client_.HasImage(ctx_, "other:1");
  ASSERT_TRUE(no) << no.error().Message();
  EXPECT_FALSE(*no);
  engine_.Answer("GET /images/bad/json", 500, R"({"message":"disk"})");
  auto err = client_.HasImage(ctx_, "bad");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "docker: disk");
  EXPECT_FALSE(client_.HasImage(ctx_, "a/../b"));  // refused before asking
}

TEST_F(EngineTest, PullImageReportsLayersAndEndsOnAnError) {
  // The stream mixes the line endings the reader has to take: CRLF, a blank line, and a last
  // object with no newline, which is delivered only when the stream is finished. Its empty
  // progressDetail must read as zeros.
  engine_.Answer("POST /images/create", 200,
                 "{\"status\":\"Pulling from ollama/ollama\",\"id\":\"latest\"}\r\n"
                 "{\"status\":\"Downloading\",\"id\":\"l1\",\"progressDetail\":{\"current\":5,\"total\":10}}\r\n"
                 "\n{\"status\":\"Download complete\",\"id\":\"l1\",\"progressDetail\":{}}");
  std::vector<PullProgress> seen;
  auto ok = client_.PullImage(ctx_, "registry:5000/ollama/ollama:0.5", [&](const PullProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].Layer, "l1");
  EXPECT_EQ(seen[1].Current, 5);
  EXPECT_EQ(seen[1].Total, 10);
  EXPECT_EQ(seen[2].Status, "Download complete");
  // The name holds two colons. The split is at the last one after the last slash, so "0.5" is the
  // tag and the port 5000 stays part of the name.
  EXPECT_EQ(engine_.Seen().back(), "POST /images/create?fromImage=registry%3A5000%2Follama%2Follama&tag=0.5");

  struct Case {
    std::string body;
    std::string want;
  };
  // All of these come with status 200: once a pull has begun, the engine can report failure only
  // inside the stream, so the status alone proves nothing. The third body breaks off inside an
  // object and is caught at the end of the stream; the fourth is valid JSON but a list.
  for (const Case& c : std::vector<Case>{
           {"{\"status\":\"x\"}\n{\"errorDetail\":{\"message\":\"denied\"},\"error\":\"denied\"}\n", "docker: denied"},
           {"{\"errorDetail\":{\"message\":\"only detail\"}}", "docker: only detail"},
           {"{\"status\":\"x\"}\n{\"status\":", "docker: unreadable pull stream"},
           {"[1]\n", "docker: unreadable pull stream: not an object"},
       }) {
    engine_.Answer("POST /images/create", 200, c.body);
    auto r = client_.PullImage(ctx_, "img", {});
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
  // A reference without a tag is sent with tag=latest. The empty callback passed in these calls is
  // allowed too.
  EXPECT_EQ(engine_.Seen().back(), "POST /images/create?fromImage=img&tag=latest");
  engine_.Answer("POST /images/create", 404, R"({"message":"no such image"})");
  auto refused = client_.PullImage(ctx_, "img", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "docker: no such image");
}

TEST(PullStream, ALineBeyondItsLimitEndsTheStream) {
  int calls = 0;
  PullStream s([&](const PullProgress&) { ++calls; });
  // The second object is left open, so its first 11 bytes wait in the buffer. The next chunk adds
  // kPullLineLimit bytes without a newline, which puts the line over the limit before its end is
  // known.
  ASSERT_TRUE(s.Feed("{\"status\":\"a\"}\n{\"status\":\""));
  auto r = s.Feed(std::string(kPullLineLimit, 'x'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("docker: unreadable pull stream")) << r.error().Message();
  // This chunk would close the open object, yet the stream must not recover: part of that line is
  // lost, and what follows could not be trusted to start at an object.
  EXPECT_FALSE(s.Feed("\"}\n"));  // stays failed
  EXPECT_EQ(calls, 1);
}

TEST_F(EngineTest, RemoveContainerTakesNotFoundAndSendsForce) {
  engine_.Answer("DELETE /containers/c1", 204, "");
  EXPECT_TRUE(client_.RemoveContainer(ctx_, "c1", true));
  // v=1 takes the anonymous volumes along, and force=1 is there because the call asked for force.
  EXPECT_EQ(engine_.Seen().back(), "DELETE /containers/c1?v=1&force=1");
  EXPECT_TRUE(client_.RemoveContainer(ctx_, "gone", false));  // 404
  engine_.Answer("DELETE /containers/c2", 409, R"({"message":"running"})");
  auto r = client_.RemoveContainer(ctx_, "c2", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "docker: running");
}

TEST_F(EngineTest, RunCreatesFromTheSpecAndStarts) {
  engine_.Answer("POST /containers/create", 201, R"({"Id":"newid","Warnings":[]})");
  engine_.Answer("POST /containers/newid/start", 204, "");
  // The spec leaves some fields empty to show that they do not appear in the body. Designated
  // initializers must follow the order of the members in RunSpec.
  RunSpec spec{.Name = "quorvel-local-ai",
               .Image = "ollama/ollama:latest",
               .Env = {{"OLLAMA_HOST", "0.0.0.0"}},
               .Ports = {{.HostIP = "127.0.0.1", .Host = 11435, .Container = 11434}},
               .Restart = "unless-stopped",
               .Volumes = {{.Name = "models", .ContainerPath = "/root/.ollama"}},
               .GPU = true};
  auto id = client_.Run(ctx_, spec);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "newid");
  auto body = base::Unmarshal(engine_.Body("POST /containers/create"));
  ASSERT_TRUE(body);
  // This comparison pins key order and value types: the host port is a string, the port key
  // carries "/tcp", environment entries become NAME=value, and a Count of -1 asks for every GPU.
  // The container's name is missing because it goes into the query.
  EXPECT_EQ(base::Marshal(*body),
            R"({"Image":"ollama/ollama:latest","Env":["OLLAMA_HOST=0.0.0.0"],"ExposedPorts":{"11434/tcp":{}},)"
            R"("HostConfig":{"PortBindings":{"11434/tcp":[{"HostIp":"127.0.0.1","HostPort":"11435"}]},)"
            R"("RestartPolicy":{"Name":"unless-stopped"},"Mounts":[{"Type":"volume","Source":"models","Target":"/root/.ollama"}],)"
            R"("DeviceRequests":[{"Count":-1,"Capabilities":[["gpu"]]}]}})");
  const auto seen = engine_.Seen();
  // The start is the last request, so the create is the one before it.
  EXPECT_EQ(seen[seen.size() - 2], "POST /containers/create?name=quorvel-local-ai");
  engine_.Answer("POST /containers/create", 409, R"({"message":"name in use"})");
  auto conflict = client_.Run(ctx_, spec);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Message(), "docker: name in use");
}

TEST_F(EngineTest, RunOnceWaitsReadsOutputAndAlwaysRemoves) {
  // The answers follow the order a run-once container goes through: create, start, wait, logs,
  // delete. The exit code of 3 comes from the wait answer.
  engine_.Answer("POST /containers/create", 201, R"({"Id":"once"})");
  engine_.Answer("POST /containers/once/start", 204, "");
  engine_.Answer("POST /containers/once/wait", 200, R"({"StatusCode":3})");
  engine_.Answer("GET /containers/once/logs", 200, frame(1, "out\n") + frame(2, "err\n"));
  engine_.Answer("DELETE /containers/once", 204, "");
  auto r = client_.RunOnce(ctx_, RunSpec{.Image = "busybox", .Cmd = {"sh", "-c", "exit 3"}, .Network = "none"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->run.ExitCode, 3);
  EXPECT_EQ(r->run.Output, "out\nerr\n");
  EXPECT_FALSE(r->read_error);
  auto seen = engine_.Seen();
  EXPECT_EQ(seen.back(), "DELETE /containers/once?v=1&force=1");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "GET /containers/once/logs?stdout=1&stderr=1&tail=400"), seen.end());

  // A start that fails still removes the container.
  engine_.Answer("POST /containers/once/start", 500, R"({"message":"no start"})");
  auto failed = client_.RunOnce(ctx_, RunSpec{.Image = "busybox"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "docker: no start");
  // The delete is the last request even though the start failed. Create had already succeeded, so
  // without it the container would stay behind.
  EXPECT_EQ(engine_.Seen().back(), "DELETE /containers/once?v=1&force=1");

  // Output that cannot be read comes back beside the exit code.
  engine_.Answer("POST /containers/once/start", 204, "");
  engine_.Answer("GET /containers/once/logs", 500, R"({"message":"no logs"})");
  auto unread = client_.RunOnce(ctx_, RunSpec{.Image = "busybox"});
  ASSERT_TRUE(unread);
  // The wait answer registered at the top still holds, so the exit code is known although the log
  // is not. Failing the whole call would lose it.
  EXPECT_EQ(unread->run.ExitCode, 3);
  ASSERT_TRUE(unread->read_error);
  EXPECT_EQ(unread->read_error->Message(), "docker: no logs");
}

TEST_F(EngineTest, ExecJoinsBothStreamsAndReadsTheExitCode) {
  // An exec takes three requests: one makes it and gives its id, one starts it and streams the
  // output, and one reads the exit code afterwards, as the stream itself carries none.
  engine_.Answer("POST /containers/pg/exec", 201, R"({"Id":"e1"})");
  engine_.Answer("POST /exec/e1/start", 200, frame(1, "1 row\n") + frame(2, "NOTICE\n") + frame(1, "done\n"));
  engine_.Answer("GET /exec/e1/json", 200, R"({"ExitCode":3,"Running":false})");
  auto got = client_.Exec(ctx_, "pg", {"psql", "-c", "SELECT 1"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ExitCode, 3);
  EXPECT_EQ(got->Output, "1 row\nNOTICE\ndone\n");
  EXPECT_FALSE(got->StateError.has_value());
  auto sent = base::Unmarshal(engine_.Body("POST /containers/pg/exec"));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ((*sent)["AttachStderr"], true);
  EXPECT_EQ((*sent)["Cmd"][2], "SELECT 1");

  // The output is still given when the state cannot be read.
  engine_.Answer("GET /exec/e1/json", 500, R"({"message":"gone"})");
  auto no_state = client_.Exec(ctx_, "pg", {"true"});
  ASSERT_TRUE(no_state.has_value());
  // An exit code of 0 here means unknown, not success. A caller has to look at StateError before
  // it relies on the code.
  EXPECT_EQ(no_state->ExitCode, 0);
  EXPECT_EQ(no_state->Output, "1 row\nNOTICE\ndone\n");
  EXPECT_TRUE(no_state->StateError.has_value());

  engine_.Answer("POST /containers/pg/exec", 409, R"({"message":"container pg is not running"})");
  auto refused = client_.Exec(ctx_, "pg", {"true"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("container pg is not running"), std::string::npos);
}

TEST_F(EngineTest, ExecStreamAttachesStandardOutputAlone) {
  engine_.Answer("POST /containers/pg/exec", 201, R"({"Id":"e2"})");
  // A payload of 300000 bytes (0x000493E0) needs three of the four length bytes and is likely to
  // arrive in several reads, so the sink appends and must not expect one call per frame.
  const std::string dump(300000, 'd');
  engine_.Answer("POST /exec/e2/start", 200, frame(1, dump) + frame(1, "tail\n"));
  std::string got;
  auto r = client_.ExecStream(ctx_, "pg", {"pg_dump"}, [&](std::string_view chunk) -> Result<> {
    got.append(chunk);
    return Ok();
  });
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(got, dump + "tail\n");
  auto sent = base::Unmarshal(engine_.Body("POST /containers/pg/exec"));
  ASSERT_TRUE(sent.has_value());
  // Standard error is left out when the exec is made, not filtered later, so a warning from the
  // command cannot end up inside a dump.
  EXPECT_EQ((*sent)["AttachStderr"], false);

  // The sink's failure ends the stream with that failure.
  auto stopped = client_.ExecStream(ctx_, "pg", {"pg_dump"},
                                    [](std::string_view) -> Result<> { return Fail(Error("disk full")); });
  ASSERT_FALSE(stopped.has_value());
  // The sink's own message comes back as it is, without a "docker: " prefix, so the caller can
  // recognise its own failure.
  EXPECT_EQ(stopped.error().Message(), "disk full");
}

TEST(DemuxStream, PiecesOfAnySizeGiveTheSameBytes) {
  struct Case {
    std::string name, raw, want;
    bool ok;
  };
  // Unlike a log, this stream must be whole, so a header cut short is an error here. "plaintxt" is
  // exactly eight bytes: they pass as data and the next eight are tried as a header again, where a
  // log would take all the rest as text. The frame of "abcdef" cut to 11 bytes is a header and
  // "abc".
  const std::vector<Case> cases = {
      {"frames of both streams", frame(1, "ab") + frame(2, "cd"), "abcd", true},
      {"an empty frame is skipped", frame(1, "") + frame(1, "x"), "x", true},
      {"eight bytes that are no header are data, then a header again", "plaintxt" + frame(1, "y"), "plaintxty", true},
      {"a payload cut short ends with what arrived", frame(1, "abcdef").substr(0, 11), "abc", true},
      {"a header cut short is an error", frame(1, "a") + std::string("\x01\0\0", 3), "a", false},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{1000}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      std::string got;
      DemuxStream d([&](std::string_view chunk) -> Result<> {
        got.append(chunk);
        return Ok();
      });
      for (size_t at = 0; at < c.raw.size(); at += piece) {
        // Feeding succeeds in every case, even the bad one: a header that is only partly there may
        // still be completed by the next chunk, so the error can come only from Finish.
        ASSERT_TRUE(d.Feed(std::string_view(c.raw).substr(at, piece)).has_value());
      }
      EXPECT_EQ(d.Finish().has_value(), c.ok);
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(Client, NoEngineIsUnavailable) {
  testutil::TempDir dir;
  const Client none("", 10s);
  const Client gone(dir.path() + "/nobody.sock", 10s);
  // Two ways to have no engine, an empty socket path and a path where nothing listens. Both must
  // give the same sentinel, so that callers need a single check.
  for (const Client* c : {&none, &gone}) {
    auto r = c->Containers(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrEngineUnavailable)) << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("docker daemon unavailable: ")) << r.error().Message();
  }
  EXPECT_EQ(none.Volumes(Context::Background()).error().Message(),
            "docker daemon unavailable: no docker socket on this machine");
}

TEST(Client, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/answers", LLVMFuzzerTestOneInput); }

TEST_F(EngineTest, DescriptionLabelledContainersAndStats) {
  engine_.Answer("GET /version", 200, R"({"Version":"27.3.1","ApiVersion":"1.47","Platform":{"Name":"Docker Engine - Community"}})");
  engine_.Answer("GET /info", 200, R"({"OperatingSystem":"Debian GNU/Linux 12","NCPU":8,"MemTotal":16000000000})");
  auto info = client_.Info(ctx_);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Version, "27.3.1");
  EXPECT_EQ(info->APIVersion, "1.47");
  EXPECT_EQ(info->Platform, "Docker Engine - Community");
  EXPECT_EQ(info->OperatingSystem, "Debian GNU/Linux 12");
  EXPECT_EQ(info->CPUs, 8);
  EXPECT_EQ(info->MemoryBytes, 16000000000);

  // The label "n" has a number for its value. It is passed over, and the container and its string
  // label are still returned.
  engine_.Answer("GET /containers/json", 200,
                 R"([{"Names":["/shop-db-1"],"Labels":{"com.docker.compose.project":"shop","n":7}}])");
  auto labeled = client_.ListLabeled(ctx_, "com.docker.compose.project");
  ASSERT_TRUE(labeled) << labeled.error().Message();
  ASSERT_EQ(labeled->size(), 1u);
  EXPECT_EQ((*labeled)[0].Name, "shop-db-1");
  EXPECT_EQ((*labeled)[0].Labels, (std::map<std::string, std::string>{{"com.docker.compose.project", "shop"}}));

  // Memory is 1000 - 200 = 800, usage without the inactive file cache. The processor share is the
  // container's growth over the system's, (300 - 100) / (2000 - 1000) = 0.2, times 2 processors
  // and 100, which gives 40.
  engine_.Answer("GET /containers/abc/stats", 200,
                 R"({"memory_stats":{"usage":1000,"stats":{"inactive_file":200}},)"
                 R"("cpu_stats":{"cpu_usage":{"total_usage":300},"system_cpu_usage":2000,"online_cpus":2},)"
                 R"("precpu_stats":{"cpu_usage":{"total_usage":100},"system_cpu_usage":1000}})");
  auto stats = client_.Stats(ctx_, "abc");
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_EQ(stats->MemoryBytes, 800);
  EXPECT_DOUBLE_EQ(stats->CPUPercent, 40.0);
  EXPECT_FALSE(client_.Stats(ctx_, ".."));
  const auto seen = engine_.Seen();
  // Guards the fixed indexes below. Info sends two requests, so the list is at index 2 and the
  // stats at 3; the refused ".." adds none.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[2],
            "GET /containers/json?all=1&filters=%7B%22label%22%3A%5B%22com.docker.compose.project%22%5D%7D");
  EXPECT_EQ(seen[3], "GET /containers/abc/stats?stream=false");
}

TEST(CreateBody, CarriesTheSandboxFields) {
  const RunSpec spec{.Name = "d",
                     .Image = "img",
                     .Labels = {{"quorvel.desk", "one"}},
                     .PidsLimit = 1024,
                     .ShmBytes = 536870912,
                     .CapDrop = {"ALL"},
                     .SecurityOpt = {"no-new-privileges"},
                     .Init = true,
                     .Hostname = "one"};
  EXPECT_EQ(base::Marshal(CreateBody(spec)),
            R"({"Image":"img","Labels":{"quorvel.desk":"one"},"Hostname":"one","HostConfig":{"PidsLimit":1024,)"
            R"("ShmSize":536870912,"CapDrop":["ALL"],"SecurityOpt":["no-new-privileges"],"Init":true}})");
  // Zero limits and Init false leave their keys out.
  EXPECT_EQ(base::Marshal(CreateBody(RunSpec{.Name = "d", .Image = "img"})), R"({"Image":"img"})");
}

TEST_F(EngineTest, NetworkStartAndLabelledRecords) {
  // An existing network: no create.
  engine_.Answer("GET /networks/quorvel-desks", 200, "{}");
  ASSERT_TRUE(client_.EnsureNetwork(ctx_, "quorvel-desks"));
  EXPECT_EQ(engine_.Seen().back(), "GET /networks/quorvel-desks");
  // A missing one is made; made meanwhile by someone else (409) is success.
  for (int status : {201, 409}) {
    engine_.Answer("POST /networks/create", status, R"({"message":"exists"})");
    ASSERT_TRUE(client_.EnsureNetwork(ctx_, "other")) << status;
    EXPECT_EQ(engine_.Seen().back(), "POST /networks/create");
  }
  // The option switches off traffic between containers on the bridge; without it they could reach
  // each other.
  EXPECT_EQ(engine_.Body("POST /networks/create"),
            R"({"Name":"other","Driver":"bridge","CheckDuplicate":true,)"
            R"("Options":{"com.docker.network.bridge.enable_icc":"false"}})");
  engine_.Answer("POST /networks/create", 500, R"({"message":"no room"})");
  EXPECT_EQ(client_.EnsureNetwork(ctx_, "x").error().Message(), "docker: no room");
  EXPECT_FALSE(client_.EnsureNetwork(ctx_, ".."));

  // 304 means the container was already running, which is the state the caller wanted. The 404
  // below is an error, unlike for a removal, where a missing container is the goal.
  for (int status : {204, 304}) {
    engine_.Answer("POST /containers/abc/start", status, "");
    EXPECT_TRUE(client_.Start(ctx_, "abc")) << status;
  }
  engine_.Answer("POST /containers/abc/start", 404, R"({"message":"No such container: abc"})");
  EXPECT_EQ(client_.Start(ctx_, "abc").error().Message(), "docker: No such container: abc");

  engine_.Answer("GET /containers/json", 200,
                 R"([{"Id":"0123456789abcdef0123","Names":["/quorvel-desk-one"],"Image":"quorvel/desk:1",)"
                 R"("State":"exited","Created":1700000000,"Labels":{"quorvel.desk":"one"}},{"Names":[]}])");
  auto labeled = client_.ListLabeled(ctx_, "quorvel.desk");
  ASSERT_TRUE(labeled) << labeled.error().Message();
  ASSERT_EQ(labeled->size(), 2u);
  // The id stays at its full 20 characters here, where the plain container listing cuts it to 12.
  EXPECT_EQ((*labeled)[0].ID, "0123456789abcdef0123");
  EXPECT_EQ((*labeled)[0].Image, "quorvel/desk:1");
  EXPECT_EQ((*labeled)[0].State, "exited");
  EXPECT_EQ(base::FormatRFC3339((*labeled)[0].CreatedAt.UTC()), "2023-11-14T22:13:20Z");
  EXPECT_TRUE((*labeled)[1].CreatedAt.IsZero());
  EXPECT_EQ((*labeled)[1].Name, "");
}

TEST_F(EngineTest, BuildStreamsItsLinesAndNamesTheLastFiveOnFailure) {
  const std::string tar(1024, '\0');
  // Four objects give three lines: the one with a bare newline is empty after trimming, "aux"
  // holds no output, and the last holds two lines, the first of which loses its leading space.
  engine_.Answer("POST /build", 200,
                 "{\"stream\":\"Step 1/2 : FROM x\\n\"}\r\n{\"stream\":\"\\n\"}\r\n{\"aux\":{\"ID\":\"sha256:1\"}}\r\n"
                 "{\"stream\":\" ---> done\\nSuccessfully built\\n\"}");
  std::vector<std::string> lines;
  ASSERT_TRUE(client_.Build(ctx_, "quorvel/desk:abc", tar, [&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_EQ(lines, (std::vector<std::string>{"Step 1/2 : FROM x", "---> done", "Successfully built"}));
  EXPECT_EQ(engine_.Seen().back(), "POST /build?forcerm=1&rm=1&t=quorvel%2Fdesk%3Aabc");
  EXPECT_EQ(engine_.Body("POST /build"), tar);

  std::string failing;
  // Eight lines are more than kBuildKeptLines, so steps 1 to 3 must fall out of the error. The
  // doubled braces are fmt's way to write a literal brace.
  for (int i = 1; i <= 8; ++i) failing += fmt::format("{{\"stream\":\"step {}\\n\"}}\n", i);
  failing += R"({"error":"  the command returned a non-zero code: 100 ","errorDetail":{"message":"x"}})";
  engine_.Answer("POST /build", 200, failing);
  EXPECT_EQ(client_.Build(ctx_, "t", tar, {}).error().Message(),
            "docker build: the command returned a non-zero code: 100 "
            "(step 4 | step 5 | step 6 | step 7 | step 8)");
  engine_.Answer("POST /build", 200, "{\"stream\":\"ok\"}\nnot json\n");
  EXPECT_TRUE(client_.Build(ctx_, "t", tar, {}).error().Message().starts_with("docker: build stream broke: "));
  engine_.Answer("POST /build", 400, R"({"message":"dockerfile parse error"})");
  EXPECT_EQ(client_.Build(ctx_, "t", tar, {}).error().Message(), "docker: dockerfile parse error");
  // No socket: unavailable before anything is sent.
  auto none = Client("", 10s).Build(ctx_, "t", tar, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrEngineUnavailable));
}

TEST(BuildStream, AnOverlongObjectEndsIt) {
  BuildStream s({});
  EXPECT_TRUE(s.Feed("{\"stream\":\"a\"}\n"));
  const std::string big(kBuildLineLimit + 1, 'x');
  auto r = s.Feed(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "docker: build stream broke: an output object longer than 1 MiB");
  EXPECT_FALSE(s.Feed("{}\n"));
  // The lines kept before the failure survive it, and the object fed afterwards changes nothing.
  EXPECT_EQ(s.Kept(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace qvl::docker
