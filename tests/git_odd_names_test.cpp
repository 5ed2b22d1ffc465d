// Files whose names are not UTF-8, hold a line feed, are as long as a name
// may be or are called like a revision, binary content, long commit
// messages and folders under the workspaces root that have no working tree,
// through the built runner on real repositories.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr std::string_view kToken = "odd-token";
const std::string kLatin = "caf\xe9.txt";  // not UTF-8
const std::string kFeed = "new\nline.txt";  // a line feed in the name

// Every byte but the unreserved ones written %XX, as a client writes a name
// into a URL.
std::string pct(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct Workspaces {
  testutil::TempDir home{"odd-names-"};
  std::string root = home.sub("ws");
  std::string repo = home.sub("ws/r");
  std::unique_ptr<e2e::RunnerProcess> runner;

  // The workspace's repository, on a main branch, empty.
  void makeRepo() const {
    ASSERT_TRUE(base::MkdirAll(repo, 0755));
    e2e::Git(repo, {"init", "-q", "-b", "main"});
  }
  // Who commits in the repository.
  void nameCommitter() const {
    e2e::Git(repo, {"config", "user.name", "T"});
    e2e::Git(repo, {"config", "user.email", "t@example.com"});
  }
  void start(std::vector<std::string> env = {}) {
    env.push_back("WORKSPACES_DIR=" + root);
    env.push_back("QVL_WIPGUARD=0");
    env.push_back("RUNNER_SELF_SWAP=off");
    runner = std::make_unique<e2e::RunnerProcess>(
        e2e::RunnerOptions{.home = home.path(), .token = std::string(kToken), .env = std::move(env)});
    ASSERT_TRUE(runner->WaitHealthy());
  }
  net::ClientResponse call(std::string method, std::string path, std::string body = "") {
    return e2e::Call(*runner, kToken, std::move(method), std::move(path), std::move(body), 60s);
  }
  Json json(std::string method, std::string path, int want, std::string body = "") {
    auto r = call(std::move(method), path, std::move(body));
    EXPECT_EQ(r.status, want) << path << ": " << r.body.substr(0, 400);
    return base::Unmarshal(r.body).value_or(Json());
  }
};

// The exact name of a listed entry: its bytes when the answer gives them.
std::string exactName(const Json& entry, std::string_view key) {
  const Json* b = entry.find(std::string(key) + "B64");
  if (b != nullptr && b->is_string()) return base::Base64Decode(b->as_string()).value_or("?");
  const Json* t = entry.find(std::string(key));
  return t != nullptr && t->is_string() ? t->as_string() : "";
}

TEST(GitOddNames, EveryRouteTakesBackTheNamesAnotherListed) {
  Workspaces w;
  ASSERT_NO_FATAL_FAILURE(w.makeRepo());
  w.nameCommitter();
  for (const auto& name : {kLatin, kFeed, std::string("plain.txt")}) {
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(w.repo, name), "one\n", 0644));
  }
  e2e::Git(w.repo, {"add", "-A"});
  e2e::Git(w.repo, {"commit", "-q", "-m", "first"});
  for (const auto& name : {kLatin, kFeed, std::string("plain.txt")}) {
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(w.repo, name), "one\ntwo\n", 0644));
  }
  w.start();

  // The status lists the three with names that can be told apart exactly.
  Json st = w.json("GET", "/workspaces/r/git/status", 200);
  std::vector<std::string> names;
  for (const auto& c : st["changes"].as_array()) names.push_back(exactName(c, "path"));
  ASSERT_EQ(names, (std::vector<std::string>{kLatin, kFeed, "plain.txt"})) << base::Marshal(st);
  // A name that is UTF-8 keeps its one key; the other has its bytes beside.
  EXPECT_EQ(st["changes"][1].find("pathB64"), nullptr);
  EXPECT_EQ(st["changes"][1]["path"], kFeed);
  EXPECT_EQ(st["changes"][0]["pathB64"], base::Base64Encode(kLatin));

  // Each listed name is taken back, in the form the listing gave it, by
  // every route that takes a path.
  struct Form {
    std::string query;  // for the query string
    std::string url;    // for a path in the URL
  };
  const Form forms[] = {{"pathB64=" + pct(base::Base64Encode(kLatin)), pct(kLatin)},
                        {"path=" + pct(kFeed), pct(kFeed)}};
  for (const auto& f : forms) {
    Json diff = w.json("GET", "/workspaces/r/git/diff?" + f.query, 200);
    EXPECT_TRUE(base::Contains(diff["diff"].as_string(), "+two")) << f.query;
    Json blame = w.json("GET", "/workspaces/r/git/blame?" + f.query, 200);
    ASSERT_EQ(blame["lines"].size(), 2u) << f.query << " " << base::Marshal(blame);
    EXPECT_FALSE(blame["lines"][0]["hash"].as_string().empty());
    EXPECT_TRUE(blame["lines"][1].value("uncommitted", false));
    Json show = w.json("GET", "/workspaces/r/git/show?ref=HEAD&" + f.query, 200);
    EXPECT_EQ(show["content"], "one\n") << f.query;
    Json log = w.json("GET", "/workspaces/r/git/log?" + f.query, 200);
    EXPECT_EQ(log["commits"].size(), 1u) << f.query;
    auto file = w.call("GET", "/workspaces/r/files/" + f.url);
    EXPECT_EQ(file.status, 200) << f.url << " " << file.body;
    EXPECT_EQ(file.body, "one\ntwo\n");
  }
  // The tree listing and the file list give the same exact names.
  Json tree = w.json("GET", "/workspaces/r/tree", 200);
  std::vector<std::string> listed;
  for (const auto& n : tree["tree"].as_array()) listed.push_back(exactName(n, "path"));
  EXPECT_EQ(listed, (std::vector<std::string>{kLatin, kFeed, "plain.txt"}));
  Json files = w.json("GET", "/workspaces/r/files", 200);
  ASSERT_EQ(files["files"].size(), 3u);
  ASSERT_EQ(files["filesB64"].size(), 3u) << base::Marshal(files);
  EXPECT_EQ(base::Base64Decode(files["filesB64"][0].as_string()).value_or(""), kLatin);
  EXPECT_EQ(files["filesB64"][1], "");
  EXPECT_EQ(files["files"][1], kFeed);

  // Refusals name their real reason.
  Json nul = w.json("GET", "/workspaces/r/git/diff?pathB64=" + pct(base::Base64Encode(std::string("a\0b", 3))), 400);
  EXPECT_EQ(nul["message"], "path must not hold a NUL byte");
  Json bad = w.json("GET", "/workspaces/r/git/blame?pathB64=%21%21", 400);
  EXPECT_EQ(bad["message"], "pathB64 must be the name's bytes in base64");

  // A commit of chosen paths takes both forms in one list: the plain file
  // beside the odd ones is committed too.
  Json commit = w.json("POST", "/workspaces/r/git/commit", 200,
                       base::Marshal(Json{{"message", "odd ones"},
                                          {"paths", Json::array({Json("plain.txt"), Json(kFeed)})},
                                          {"pathsB64", Json::array({Json(base::Base64Encode(kLatin))})},
                                          {"only", true}}));
  EXPECT_FALSE(commit["hash"].as_string().empty());
  EXPECT_EQ(e2e::Git(w.repo, {"status", "--porcelain"}), "");
  EXPECT_EQ(e2e::Git(w.repo, {"show", "HEAD:plain.txt"}), "one\ntwo");

  // A rename from the exact bytes of the name.
  auto renamed = w.call("POST", "/workspaces/r/rename",
                        base::Marshal(Json{{"fromB64", base::Base64Encode(kLatin)}, {"to", "cafe.txt"}, {"type", "file"}}));
  EXPECT_EQ(renamed.status, 204) << renamed.body;
  EXPECT_TRUE(base::Exists(base::Join(w.repo, "cafe.txt")));
  EXPECT_FALSE(base::Exists(base::Join(w.repo, kLatin)));
}

TEST(GitOddNames, BinaryContentComesBackByteForByte) {
  Workspaces w;
  ASSERT_NO_FATAL_FAILURE(w.makeRepo());
  std::string blob = base::RandomBytes(20 << 20);
  blob[0] = '\xff';  // never valid UTF-8
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(w.repo, "blob.bin"), blob, 0644));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(w.repo, "text.txt"), "h\xc3\xa9llo\n", 0644));
  e2e::Git(w.repo, {"add", "-A"});
  e2e::Git(w.repo, {"commit", "-q", "-m", "blobs"});
  w.start();
  Json bin = w.json("GET", "/workspaces/r/git/show?ref=HEAD&path=blob.bin", 200);
  ASSERT_EQ(bin["encoding"], "base64");
  auto back = base::Base64Decode(bin["content"].as_string());
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == blob) << "the content came back changed";
  // Text stays text, with no encoding key.
  Json text = w.json("GET", "/workspaces/r/git/show?ref=HEAD&path=text.txt", 200);
  EXPECT_EQ(text["content"], "h\xc3\xa9llo\n");
  EXPECT_EQ(text.find("encoding"), nullptr);
  // A diff of bytes that are not UTF-8 is kept whole the same way.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(w.repo, "text.txt"), "h\xe9llo\n", 0644));
  Json diff = w.json("GET", "/workspaces/r/git/diff?path=text.txt", 200);
  ASSERT_EQ(diff["encoding"], "base64");
  EXPECT_TRUE(base::Contains(base::Base64Decode(diff["diff"].as_string()).value_or(""), "+h\xe9llo"));
}

TEST(GitOddNames, LongCommitMessageGoesToGitWhole) {
  Workspaces w;
  ASSERT_NO_FATAL_FAILURE(w.makeRepo());
  w.nameCommitter();
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(w.repo, "a.txt"), "a\n", 0644));
  w.start();
  // More than one argument may hold (128 KiB), in lines as a message has.
  std::string message = "subject\n\n";
  while (message.size() < (200 << 10)) message += "a line of the body of a very long commit message\n";
  Json commit = w.json("POST", "/workspaces/r/git/commit", 200, base::Marshal(Json{{"message", message}}));
  ASSERT_FALSE(commit["hash"].as_string().empty());
  EXPECT_EQ(e2e::Git(w.repo, {"log", "-1", "--format=%B"}), base::TrimSpace(message));
  // A commit that fails says why, and names no path of the machine.
  auto again = w.call("POST", "/workspaces/r/git/commit", base::Marshal(Json{{"message", message}}));
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_TRUE(base::Contains(again.body, "nothing to commit")) << again.body;
  EXPECT_FALSE(base::Contains(again.body, "/usr/bin")) << again.body;
}

// A name as long as a file's name may be, and a file named like the object
// a show asks for, are no reason for git to read anything but that object:
// the file at HEAD and both sides of a conflict come back.
TEST(GitOddNames, TheFileAtARevisionWhateverTheWorkingTreeHolds) {
  Workspaces w;
  const std::string longest(255, 'n');
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(w.repo, {{longest, "base\n"}, {"a.txt", "a\n"}}));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(w.repo, "HEAD:a.txt"), "beside\n", 0644));
  e2e::Git(w.repo, {"checkout", "-q", "-b", "side"});
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(w.repo, longest), "side\n", 0644));
  e2e::Git(w.repo, {"commit", "-q", "-am", "side"});
  e2e::Git(w.repo, {"checkout", "-q", "main"});
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(w.repo, longest), "main\n", 0644));
  e2e::Git(w.repo, {"commit", "-q", "-am", "main"});
  w.nameCommitter();
  w.start();
  for (auto [path, want] : {std::pair{longest, "main\n"}, std::pair{std::string("a.txt"), "a\n"}}) {
    Json show = w.json("GET", "/workspaces/r/git/show?ref=HEAD&path=" + pct(path), 200);
    EXPECT_EQ(show["content"], want) << path.size();
  }
  auto merge = w.call("POST", "/workspaces/r/git/merge", base::Marshal(Json{{"ref", "side"}}));
  ASSERT_TRUE(base::Contains(e2e::Git(w.repo, {"status", "--porcelain"}), "UU ")) << merge.status << " " << merge.body;
  Json sides = w.json("GET", "/workspaces/r/git/conflict?path=" + pct(longest), 200);
  EXPECT_EQ(sides["base"], "base\n") << base::Marshal(sides).substr(0, 400);
  EXPECT_EQ(sides["ours"], "main\n");
  EXPECT_EQ(sides["theirs"], "side\n");
}

// Files called like a revision ("HEAD", the name of a branch) beside the
// revisions a read names: git is told where the revisions end, so no route
// fails on an argument that is both.
TEST(GitOddNames, FilesCalledLikeARevisionLeaveTheReadsAlone) {
  Workspaces w;
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(w.repo, {{"a.txt", "one\n"}}));
  e2e::Git(w.repo, {"branch", "side"});
  for (const char* name : {"HEAD", "side"}) {
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(w.repo, name), "a file\n", 0644));
  }
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(w.repo, "a.txt"), "one\ntwo\n", 0644));
  e2e::Git(w.repo, {"add", "-A"});
  e2e::Git(w.repo, {"commit", "-q", "-m", "second"});
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(w.repo, "a.txt"), "one\ntwo\nstaged\n", 0644));
  e2e::Git(w.repo, {"add", "a.txt"});
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(w.repo, "a.txt"), "one\ntwo\nstaged\nloose\n", 0644));
  w.start();

  struct Case {
    std::string route;
    std::string key;   // the answer's key that holds the text
    std::string want;  // a part of it
  };
  const Case cases[] = {
      {"/workspaces/r/git/diff", "diff", "+loose"},
      {"/workspaces/r/git/diff?staged=1", "diff", "+staged"},
      {"/workspaces/r/git/diff?from=side", "diff", "+++ b/HEAD"},
      {"/workspaces/r/git/diff?from=side&path=a.txt", "diff", "+two"},
      {"/workspaces/r/git/log?ref=side", "commits", "\"first\""},
      {"/workspaces/r/git/changes?from=side", "changes", "\"side\""},
      {"/workspaces/r/git/outgoing", "commits", "\"second\""},
  };
  for (const auto& c : cases) {
    Json got = w.json("GET", c.route, 200);
    const Json* v = got.find(c.key);
    if (v == nullptr) {
      ADD_FAILURE() << c.route << ": " << base::Marshal(got).substr(0, 400);
      continue;
    }
    const std::string text = v->is_string() ? v->as_string() : base::Marshal(*v);
    EXPECT_TRUE(base::Contains(text, c.want)) << c.route << ": " << text.substr(0, 400);
  }
  // The status counts the lines of a change.
  Json st = w.json("GET", "/workspaces/r/git/status", 200);
  ASSERT_EQ(st["changes"].size(), 1u) << base::Marshal(st);
  EXPECT_EQ(st["changes"][0]["path"], "a.txt");
  EXPECT_EQ(st["changes"][0]["add"], 2) << base::Marshal(st);
}

TEST(GitOddNames, FoldersWithoutAWorkingTreeAreAnsweredAsSuch) {
  Workspaces w;
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(w.repo, {{"a.txt", "a\n"}}));
  e2e::Git(w.root, {"clone", "-q", "--bare", "r", "bare.git"});
  e2e::Git(w.root, {"init", "-q", "--bare", "empty.git"});
  ASSERT_TRUE(base::MkdirAll(w.home.sub("ws/plain"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(w.home.sub("ws/plain/note.txt"), "n\n", 0644));
  w.start();

  struct Case {
    std::string path;
    int status;
    std::string code;     // "" when it answers
    std::string reason;   // a part of the message
  };
  const std::string bare = "is a bare repository: it has no working tree";
  const std::string none = "is not a git repository";
  const Case cases[] = {
      {"/workspaces/bare.git/git/status", 409, "not_a_repo", bare},
      {"/workspaces/bare.git/project", 409, "not_a_repo", bare},
      {"/workspaces/bare.git/files", 409, "list_failed", bare},
      {"/workspaces/bare.git/git/diff", 409, "not_a_repo", bare},
      {"/workspaces/bare.git/git/blame?path=a.txt", 409, "not_a_repo", bare},
      {"/workspaces/bare.git/git/log", 200, "", ""},
      {"/workspaces/bare.git/git/branches", 200, "", ""},
      {"/workspaces/bare.git/git/blame?path=a.txt&ref=HEAD", 200, "", ""},
      {"/workspaces/empty.git/git/log", 200, "", ""},
      {"/workspaces/empty.git/git/status", 409, "not_a_repo", bare},
      {"/workspaces/plain/git/status", 409, "not_a_repo", none},
      {"/workspaces/plain/git/log", 409, "not_a_repo", none},
      {"/workspaces/plain/project", 409, "not_a_repo", none},
      {"/workspaces/plain/files", 409, "list_failed", none},
  };
  const auto check = [&](const Case& c, const std::string& method, const std::string& body) {
    auto r = w.call(method, c.path, body);
    EXPECT_EQ(r.status, c.status) << method << " " << c.path << ": " << r.body.substr(0, 300);
    if (c.code.empty()) return;
    auto j = base::Unmarshal(r.body).value_or(Json());
    EXPECT_EQ(j.value("error", std::string()), c.code) << c.path;
    EXPECT_TRUE(base::Contains(j.value("message", std::string()), c.reason)) << c.path << ": " << r.body;
  };
  for (const auto& c : cases) check(c, "GET", "");
  // What writes to the working tree is refused before its body is read.
  const std::string commit = base::Marshal(Json{{"message", "m"}});
  const std::pair<Case, std::string> posts[] = {
      {{"/workspaces/bare.git/git/commit", 409, "not_a_repo", bare}, commit},
      {{"/workspaces/bare.git/git/restore", 409, "not_a_repo", bare}, base::Marshal(Json{{"paths", Json::Array{"a.txt"}}})},
      {{"/workspaces/plain/git/commit", 409, "not_a_repo", none}, commit},
      {{"/workspaces/plain/git/restore", 409, "not_a_repo", none}, "not json"},
  };
  for (const auto& [c, body] : posts) check(c, "POST", body);
  Json log = w.json("GET", "/workspaces/bare.git/git/log", 200);
  EXPECT_EQ(log["commits"].size(), 1u);
  EXPECT_EQ(w.json("GET", "/workspaces/empty.git/git/log", 200)["commits"].size(), 0u);
  // The list shows the working copy alone.
  Json list = w.json("GET", "/workspaces", 200);
  ASSERT_EQ(list.size(), 1u) << base::Marshal(list);
  EXPECT_EQ(list[0]["id"], "r");
}

}  // namespace
}  // namespace qvl
