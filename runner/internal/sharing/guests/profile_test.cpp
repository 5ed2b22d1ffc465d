// The macOS cage's profile, read and judged here: sandbox-exec cannot run
// on this machine, but the profile is our own text. A small reader checks
// its syntax (balanced lists, strings and their escapes, only the
// operations and filters this profile means to use), and a small judge
// decides a request the way the sandbox does: the last rule that matches
// wins, the default otherwise. The tables say what a guest's agent may and
// may not reach.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/sharing/guests/guests.hpp"

namespace qvl::guests::profile_check {
namespace {

// ---- the reader ----

struct Node {
  // text holds an atom's spelling, or the content of a string or regex with its escapes already
  // resolved; kids is filled for lists only.
  enum Kind { kAtom, kString, kRegex, kList } kind = kAtom;
  std::string text;
  std::vector<Node> kids;
};

// A recursive descent over one string_view, so the text must outlive the reader. The position only
// moves forward and the first error ends the reading, so a reader serves for one call of All().
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  // Every top-level list; an error names what does not hold.
  Result<std::vector<Node>> All() {
    std::vector<Node> out;
    for (;;) {
      skip();
      if (at_ >= s_.size()) return out;
      // This also catches one ")" too many: in "(deny default))" the list closes at the first, and
      // the second is then met here.
      if (s_[at_] != '(') return Failf("top level: {:?} is not a list", s_.substr(at_, 10));
      auto n = node();
      if (!n) return Fail(n.error());
      out.push_back(std::move(*n));
    }
  }

 private:
  // A comment ends before its newline, which the next pass takes as ordinary space. A carriage
  // return is not space here, so at top level it is refused.
  void skip() {
    while (at_ < s_.size()) {
      if (s_[at_] == ';') {
        while (at_ < s_.size() && s_[at_] != '\n') ++at_;
      } else if (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t') {
        ++at_;
      } else {
        return;
      }
    }
  }
  // Expects at_ on the opening quote, which it steps over unchecked, and leaves it just past the
  // closing one. What it returns is the unescaped content.
  Result<std::string> quoted() {
    ++at_;  // the opening quote
    std::string out;
    while (at_ < s_.size()) {
      const char c = s_[at_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (at_ >= s_.size() || (s_[at_] != '"' && s_[at_] != '\\')) return Failf("a string holds a bad escape");
        out.push_back(s_[at_++]);
        continue;
      }
      // Without the cast, a platform with signed char would see the bytes of non-ASCII UTF-8 as
      // negative, and a path such as /Users/é would be refused as holding control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Failf("a string holds a control character");
      out.push_back(c);
    }
    return Failf("a string does not end");
  }
  // Reads one value of whatever kind starts at the next non-space character. A list calls back
  // into this method for each of its members, so the depth of recursion is the depth of nesting.
  Result<Node> node() {
    skip();
    if (at_ >= s_.size()) return Failf("the text ends inside a list");
    const char c = s_[at_];
    if (c == '(') {
      ++at_;
      Node list{.kind = Node::kList, .text = {}, .kids = {}};
      for (;;) {
        skip();
        if (at_ >= s_.size()) return Failf("a list does not end");
        // The closing bracket is looked for before the recursive call, so an empty list is fine
        // and the call below never starts on a ")".
        if (s_[at_] == ')') {
          ++at_;
          return list;
        }
        auto kid = node();
        if (!kid) return kid;
        list.kids.push_back(std::move(*kid));
      }
    }
    if (c == ')') return Failf("a list ends that did not begin");
    if (c == '"') {
      auto q = quoted();
      if (!q) return Fail(q.error());
      return Node{.kind = Node::kString, .text = std::move(*q), .kids = {}};
    }
    // A "#" begins a regex only when a quote follows directly; otherwise it is the first character
    // of an atom. Stepping over it puts at_ on the quote, where quoted() must start.
    if (c == '#' && at_ + 1 < s_.size() && s_[at_ + 1] == '"') {
      ++at_;
      auto q = quoted();
      if (!q) return Fail(q.error());
      return Node{.kind = Node::kRegex, .text = std::move(*q), .kids = {}};
    }
    // By now the character is neither space, bracket nor quote, so the atom takes at least one
    // character. That progress is what lets the list loop above terminate.
    const size_t from = at_;
    while (at_ < s_.size() && s_[at_] != ' ' && s_[at_] != '\n' && s_[at_] != '(' && s_[at_] != ')' &&
           s_[at_] != '"')
      ++at_;
    return Node{.kind = Node::kAtom, .text = std::string(s_.substr(from, at_ - from)), .kids = {}};
  }
  std::string_view s_;
  size_t at_ = 0;
};

// ---- the judge ----

struct Request {
  std::string op;       // "file-read-data", "file-write-data", "process-exec", "network-outbound", ...
  // A request fills either the path or the address and leaves the other empty; filterMatches
  // treats an empty one as matching no filter of that kind.
  std::string path;     // a file's path, or a unix socket's
  std::string address;  // "host:port" of a connection
};

// Names are compared exactly as the profile spells them, star included. An operation newly used by
// the profile must be added here, or compile refuses the whole text; that is how a misspelling
// like "file-reed*" is found.
const std::set<std::string> kOps = {"default",         "process-fork",        "signal",
                                    "process-info*",   "sysctl-read",         "mach-lookup",
                                    "ipc-posix-shm-read-data", "file-read-metadata", "file-read*",
                                    "file-write*",     "process-exec",        "network-outbound"};

// Filters are alternatives: one match is enough. A rule with no filters applies to every request
// for its operations.
struct Rule {
  bool allow = false;
  std::vector<std::string> ops;
  std::vector<Node> filters;
};

// The rules keep the order of the text, since the verdict depends on it. The default is held
// apart, and has_default tells "(deny default)" from a profile that names no default.
struct Profile {
  bool allow_default = false;
  bool has_default = false;
  std::vector<Rule> rules;
};

bool isString(const Node& n) { return n.kind == Node::kString; }

// Whether a filter is one this profile means to use, with its arguments.
std::optional<std::string> checkFilter(const Node& f) {
  // The result is the complaint, so nullopt means the filter is good. The checks run from left to
  // right so that kids[0] is read only once it is known to exist.
  if (f.kind != Node::kList || f.kids.empty() || f.kids[0].kind != Node::kAtom) return "a filter is not a named list";
  const std::string& head = f.kids[0].text;
  const size_t args = f.kids.size() - 1;
  // A regex node is not a string here, so (subpath #"/a") is refused too. Paths must be absolute,
  // while service and shared memory names may be any string.
  if (head == "literal" || head == "subpath" || head == "global-name" || head == "ipc-posix-name") {
    if (args != 1 || !isString(f.kids[1])) return head + " takes one string";
    if ((head == "literal" || head == "subpath") && !base::HasPrefix(f.kids[1].text, "/"))
      return head + " takes an absolute path: " + f.kids[1].text;
    return std::nullopt;
  }
  if (head == "target") {
    if (args != 1 || f.kids[1].kind != Node::kAtom || (f.kids[1].text != "self" && f.kids[1].text != "same-sandbox"))
      return "target takes self or same-sandbox";
    return std::nullopt;
  }
  if (head == "remote") {
    // The full form is (remote ip "localhost:4100"): the head, the atom ip and one string, which
    // makes two arguments.
    if (args == 2 && f.kids[1].kind == Node::kAtom && f.kids[1].text == "ip" && isString(f.kids[2])) {
      const std::string& a = f.kids[2].text;
      const size_t colon = a.rfind(':');
      // This must precede the split: npos + 1 wraps to 0, and the whole text would pass for both
      // host and port. filterMatches splits the same string without checking again.
      if (colon == std::string::npos) return "remote ip takes host:port";
      const std::string host = a.substr(0, colon), port = a.substr(colon + 1);
      if (host != "localhost" && host != "*") return "remote ip takes localhost or * as its host";
      // The empty port needs its own test, because find_first_not_of returns npos for an empty
      // string just as it does for one made of digits.
      if (port != "*" && (port.empty() || port.find_first_not_of("0123456789") != std::string::npos))
        return "remote ip takes a port number or *";
      return std::nullopt;
    }
    return "remote takes ip and an address";
  }
  // A filter the judge does not know is an error and not a silent mismatch, so a profile that
  // starts using a new kind fails until the reader and judge learn it.
  return "unknown filter " + head;
}

// Turns the text into rules the judge can index without further checks. The first list must be the
// version, exactly one default must follow somewhere, and everything else becomes a rule in the
// order written.
Result<Profile> compile(std::string_view text) {
  auto nodes = Reader(text).All();
  if (!nodes) return Fail(nodes.error());
  Profile p;
  // Text made only of spaces and comments also yields no lists, and the next line reads element 0.
  if (nodes->empty()) return Failf("an empty profile");
  const Node& v = (*nodes)[0];
  if (v.kids.size() != 2 || v.kids[0].text != "version" || v.kids[1].text != "1") return Failf("no (version 1) first");
  // Element 0 is the version, so the i in the messages counts the first rule after it as 1.
  for (size_t i = 1; i < nodes->size(); ++i) {
    const Node& n = (*nodes)[i];
    if (n.kids.size() < 2 || n.kids[0].kind != Node::kAtom || (n.kids[0].text != "allow" && n.kids[0].text != "deny"))
      return Failf("rule {} is not allow or deny", i);
    Rule r{.allow = n.kids[0].text == "allow", .ops = {}, .filters = {}};
    size_t k = 1;
    // The leading atoms are operations and everything after them must be a filter; k carries over
    // between the two loops. In (allow process-exec file-read* (subpath "/a")) this takes two
    // operations and leaves one filter. An atom placed after a filter is refused by checkFilter.
    for (; k < n.kids.size() && n.kids[k].kind == Node::kAtom; ++k) {
      if (!kOps.count(n.kids[k].text)) return Failf("rule {}: unknown operation {}", i, n.kids[k].text);
      r.ops.push_back(n.kids[k].text);
    }
    if (r.ops.empty()) return Failf("rule {} names no operation", i);
    for (; k < n.kids.size(); ++k) {
      if (auto bad = checkFilter(n.kids[k])) return Failf("rule {}: {}", i, *bad);
      r.filters.push_back(n.kids[k]);
    }
    if (r.ops == std::vector<std::string>{"default"}) {
      // A second default would make the result depend on which one was kept, so "(allow default)"
      // followed by "(deny default)" is an error.
      if (!r.filters.empty() || p.has_default) return Failf("a second or filtered default");
      p.has_default = true;
      p.allow_default = r.allow;
      continue;
    }
    p.rules.push_back(std::move(r));
  }
  if (!p.has_default) return Failf("no default");
  return p;
}

// A trailing star is a plain prefix: "file-read*" becomes "file-read" and covers both
// file-read-data and file-read-metadata, while the rule "file-read-metadata" covers only itself.
bool opMatches(const std::string& rule_op, const std::string& op) {
  if (rule_op.ends_with("*")) return op.starts_with(rule_op.substr(0, rule_op.size() - 1));
  return rule_op == op;
}

// Indexes kids without looking at their number or kind, so it may only be given filters that
// passed checkFilter.
bool filterMatches(const Node& f, const Request& r) {
  const std::string& head = f.kids[0].text;
  if (head == "literal") return !r.path.empty() && r.path == f.kids[1].text;
  if (head == "subpath") {
    const std::string& p = f.kids[1].text;
    // The added slash keeps the match on folder borders: "/a" covers "/a" and "/a/b" but not
    // "/ab".
    return !r.path.empty() && (r.path == p || base::HasPrefix(r.path, p + "/"));
  }
  if (head == "remote") {
    if (r.address.empty()) return false;
    const std::string& a = f.kids[2].text;
    // The last colon is the one that splits, so a request for "::1:4100" gives the host "::1" and
    // the port "4100".
    const size_t colon = a.rfind(':'), rcolon = r.address.rfind(':');
    const std::string host = a.substr(0, colon), port = a.substr(colon + 1);
    const std::string rhost = r.address.substr(0, rcolon), rport = r.address.substr(rcolon + 1);
    // checkFilter lets through only "*" and "localhost", so a host that is not "*" means this
    // machine, under any of the three spellings a request may use.
    const bool host_ok = host == "*" || (rhost == "localhost" || rhost == "127.0.0.1" || rhost == "::1");
    return host_ok && (port == "*" || port == rport);
  }
  // Filters of other kinds (services, targets) name nothing a request here carries.
  return false;
}

// Every rule is tried with no early return, because a later match overrides an earlier one. With
// an allow of /Volumes/w followed by a deny of /Volumes/w/secret, a read of /Volumes/w/secret/a
// goes true, then false; in the opposite order it would end as true.
bool allowed(const Profile& p, const Request& r) {
  bool verdict = p.allow_default;
  for (const Rule& rule : p.rules) {
    bool op = false;
    for (const auto& o : rule.ops) op = op || opMatches(o, r.op);
    if (!op) continue;
    bool match = rule.filters.empty();
    for (const auto& f : rule.filters) match = match || filterMatches(f, r);
    if (match) verdict = rule.allow;
  }
  return verdict;
}

// ---- the cage of a turn ----

const std::string kGrant = "pass-1234";
// Lies directly under the Tmp of macHost(), so a sibling such as other-turn can show that the
// temporary folder as a whole stays shut.
const std::string kScratch = "/private/var/folders/t/T/qvl-guest-0011223344556677";

// Each call returns a fresh value, so a test may drop a door or the scratch folder without
// touching the others. The two doors differ in port and key, which makes a mix-up between agents
// visible.
HostFacts macHost() {
  return {.OS = "darwin",
          .Home = "/Users/ana",
          .Tmp = "/private/var/folders/t/T",
          .Program = "/Users/ana/.local/bin/claude",
          .GuestsHome = "/Users/ana/.quorvel/guests",
          .SharedRoot = std::string(kSharedRoot),
          .BinRoot = "/Users/ana/.local/bin",
          .Bwrap = "",
          .ClaudeDoor = guestDoor{.URL = "http://127.0.0.1:4100", .Key = "qvl-guest-k", .Args = {}},
          .CodexDoor = guestDoor{.URL = "http://127.0.0.1:4200", .Key = "qvl-guest-c", .Args = {"-c", "x=1"}},
          .Hidden = {"/private/var/run/agent-logins"},
          .Private = {"/Users/ana/work", "/Volumes/ws"},
          .Scratch = kScratch,
          .Uid = 501,
          .Gid = 20,
          .Layout = {}};
}

// Uses EXPECT because the fatal ASSERT macros work only in functions that return void. If the text
// does not compile, the result is an empty profile that denies everything, so cases that want
// access fail as well.
Profile profileOf(const Plan& plan) {
  EXPECT_EQ(plan.Program, "/usr/bin/sandbox-exec");
  EXPECT_GE(plan.Args.size(), 3u);
  EXPECT_EQ(plan.Args[0], "-p");
  auto p = compile(plan.Args.size() > 1 ? plan.Args[1] : "");
  EXPECT_TRUE(p) << (p ? "" : p.error().Message()) << "\n" << (plan.Args.size() > 1 ? plan.Args[1] : "");
  return p ? *p : Profile{};
}

TEST(MacProfile, TheReaderRefusesWhatIsNoProfile) {
  // In order: no text, no default, an open list, a bracket too many, a bad escape, an open string,
  // an unknown filter, an unknown operation, a relative path, a remote host by name, and two
  // defaults.
  for (std::string_view bad : {"", "(version 1)", "(version 1)\n(deny default", "(version 1)\n(deny default))",
                               "(version 1)\n(deny default)\n(allow file-read* (subpath \"/a\\x\"))",
                               "(version 1)\n(deny default)\n(allow file-read* (subpath \"/a))",
                               "(version 1)\n(deny default)\n(allow file-read* (path \"/a\"))",
                               "(version 1)\n(deny default)\n(allow file-reed* (subpath \"/a\"))",
                               "(version 1)\n(deny default)\n(allow file-read* (subpath \"a\"))",
                               "(version 1)\n(deny default)\n(allow network-outbound (remote ip \"evil.example:1\"))",
                               "(version 1)\n(allow default)\n(deny default)"}) {
    EXPECT_FALSE(compile(bad)) << bad;
  }
  // Past the C++ escapes the profile says "/a\"b", which the reader turns into the path /a"b. The
  // read below matches that subpath, while the write matches no rule and falls to the default.
  auto good = compile("(version 1)\n; a comment\n(deny default)\n(allow file-read* (subpath \"/a\\\"b\"))\n");
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_TRUE(allowed(*good, {.op = "file-read-data", .path = "/a\"b/c", .address = {}}));
  EXPECT_FALSE(allowed(*good, {.op = "file-write-data", .path = "/a\"b/c", .address = {}}));
}

TEST(MacProfile, AClaudeTurnReachesItsOwnFoldersTheSystemAndItsDoorOnly) {
  auto plan = planGuestTurn(kGrant, "claude", "hi", macHost());
  ASSERT_TRUE(plan) << plan.error().Message();
  const Profile p = profileOf(*plan);
  EXPECT_FALSE(p.allow_default) << "the profile must refuse what it does not name";
  // The turn's folder is the guests' home plus the grant, so the folder of another grant beside it
  // must stay closed.
  const std::string turn = "/Users/ana/.quorvel/guests/" + kGrant;
  struct Case {
    std::string op, path, address;
    bool want;
  };
  // Reading and running are judged apart: cert.pem may be read but not executed. The last case is
  // a unix socket, given by path with an empty address, so the rule that opens the door's port
  // cannot match it.
  const std::vector<Case> cases = {
      // The turn's own folders.
      {"file-read-data", turn + "/notes.md", "", true},
      {"file-write-data", turn + "/notes.md", "", true},
      {"file-write-create", kScratch + "/home/.claude.json", "", true},
      {"file-read-data", kScratch + "/tmp/x", "", true},
      // The system, read-only, and the program's own folder.
      {"file-read-data", "/usr/bin/env", "", true},
      {"file-read-data", "/usr/lib/libSystem.B.dylib", "", true},
      {"file-read-data", "/System/Library/Frameworks/Security.framework/Security", "", true},
      {"file-read-data", "/private/etc/ssl/cert.pem", "", true},
      {"file-read-data", "/Users/ana/.local/bin/claude", "", true},
      {"process-exec", "/Users/ana/.local/bin/claude", "", true},
      {"process-exec", "/bin/sh", "", true},
      {"process-exec", "/private/etc/ssl/cert.pem", "", false},
      {"file-write-data", "/usr/bin/env", "", false},
      {"file-write-data", "/Users/ana/.local/bin/claude", "", false},
      {"file-write-data", "/dev/null", "", true},
      {"file-read-data", "/dev/urandom", "", true},
      {"file-write-data", "/dev/urandom", "", false},
      {"file-read-data", "/dev/disk0", "", false},
      // What it writes it cannot run.
      {"process-exec", turn + "/tool", "", false},
      {"process-exec", kScratch + "/tmp/tool", "", false},
      // The folders above its own are looked at, not listed.
      {"file-read-metadata", "/Users/ana", "", true},
      {"file-read-metadata", "/Users/ana/.quorvel/guests", "", true},
      {"file-read-metadata", "/etc", "", true},
      {"file-read-data", "/Users/ana", "", false},
      {"file-read-data", "/Users/ana/.quorvel/guests", "", false},
      {"file-read-metadata", "/Users/ana/.ssh", "", false},
      // Nothing else of the owner's, of other people or of the runner.
      {"file-read-data", "/Users/ana/notes.txt", "", false},
      {"file-read-data", "/Users/ana/.ssh/id_ed25519", "", false},
      {"file-read-data", "/Users/ana/.claude/.credentials.json", "", false},
      {"file-read-data", "/Users/ana/.claude.json", "", false},
      {"file-write-data", "/Users/ana/.claude/settings.json", "", false},
      {"file-read-data", "/Users/ana/Library/Keychains/login.keychain-db", "", false},
      {"file-read-data", "/Users/ana/.quorvel/state.json", "", false},
      {"file-read-data", "/Users/ana/.quorvel/guests/other-pass/answer.txt", "", false},
      {"file-read-data", "/Users/ana/work/shop/main.go", "", false},
      {"file-read-data", "/Volumes/ws/shop/main.go", "", false},
      {"file-read-data", "/private/var/tmp/leak.txt", "", false},
      {"file-read-data", "/private/tmp/leak.txt", "", false},
      {"file-read-data", "/private/var/folders/t/T/other-turn/x", "", false},
      {"file-read-data", "/Users/bob/notes.txt", "", false},
      {"file-read-data", "/usr/local/var/postgres/pg_hba.conf", "", false},
      {"file-read-data", "/Library/Keychains/System.keychain", "", false},
      {"file-read-data", "/private/var/run/agent-logins/token", "", false},
      // The network: the door, nothing else.
      {"network-outbound", "", "localhost:4100", true},
      {"network-outbound", "", "127.0.0.1:4100", true},
      {"network-outbound", "", "localhost:4101", false},
      {"network-outbound", "", "localhost:8377", false},
      {"network-outbound", "", "203.0.113.5:443", false},
      {"network-outbound", "/private/tmp/com.apple.launchd.abc/Listeners", "", false},
  };
  for (const auto& c : cases) {
    // EXPECT lets the whole table run, so one failure does not hide the rest; the message names
    // the operation and whichever of path and address is filled.
    EXPECT_EQ(allowed(p, {.op = c.op, .path = c.path, .address = c.address}), c.want)
        << c.op << " " << c.path << c.address;
  }
}

TEST(MacProfile, TheTurnRunsWithItsOwnHomeAndTheDoorsSignIn) {
  const std::string turn = "/Users/ana/.quorvel/guests/" + kGrant;
  auto claude = planGuestTurn(kGrant, "claude", "hi", macHost());
  ASSERT_TRUE(claude) << claude.error().Message();
  EXPECT_EQ(claude->Dir, turn);
  EXPECT_EQ(claude->Scratch, kScratch);
  // sandbox-exec is the plan's program, with its own -p and the profile text as the first two
  // arguments. The agent's command starts at index 2, so the "-p" at index 3 belongs to the agent.
  EXPECT_EQ(claude->Args[2], "/Users/ana/.local/bin/claude");
  EXPECT_EQ(claude->Args[3], "-p");
  // The whole list is compared, order included, so a variable that slips in from elsewhere fails
  // the test. HOME and TMPDIR point into the scratch folder, and the base URL and API key are
  // those of the Claude door.
  EXPECT_EQ(claude->Env, (std::vector<std::string>{"PATH=/Users/ana/.local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                                   "HOME=" + kScratch + "/home", "USER=ana", "LOGNAME=ana",
                                                   "LANG=en_US.UTF-8", "TMPDIR=" + kScratch + "/tmp",
                                                   "CLAUDE_CODE_SUBPROCESS_ENV_SCRUB=1",
                                                   "ANTHROPIC_BASE_URL=http://127.0.0.1:4100",
                                                   "ANTHROPIC_API_KEY=qvl-guest-k",
                                                   "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"}));

  auto codex = planGuestTurn(kGrant, "codex", "hi", macHost());
  ASSERT_TRUE(codex) << codex.error().Message();
  const Profile p = profileOf(*codex);
  EXPECT_TRUE(allowed(p, {.op = "network-outbound", .path = {}, .address = "localhost:4200"}));
  // Each agent gets only its own door: the port opened for Claude is closed in the Codex profile.
  EXPECT_FALSE(allowed(p, {.op = "network-outbound", .path = {}, .address = "localhost:4100"}));
  EXPECT_FALSE(allowed(p, {.op = "file-read-data", .path = "/Users/ana/.codex/auth.json", .address = {}}));
  // Must be fatal, since end() - 2 on a shorter list would be undefined.
  ASSERT_GE(codex->Args.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(codex->Args.end() - 2, codex->Args.end()),
            (std::vector<std::string>{"-c", "x=1"}));
  EXPECT_EQ(codex->Env.back(), "QUORVEL_CODEX_DOOR_KEY=qvl-guest-c");
  EXPECT_EQ(codex->AnswerFile, turn + "/answer.txt");

  // Without its door the agent is resting; without a scratch folder there
  // is no cage.
  auto no_door = macHost();
  no_door.ClaudeDoor.reset();
  auto resting = planGuestTurn(kGrant, "claude", "hi", no_door);
  // Fatal, because the next line reads the error, which exists only when planning failed.
  ASSERT_FALSE(resting);
  EXPECT_TRUE(Is(resting.error(), ErrClaudeResting));
  auto no_scratch = macHost();
  // An empty scratch path must make planning fail, not yield a plan without a cage.
  no_scratch.Scratch.clear();
  EXPECT_FALSE(planGuestTurn(kGrant, "codex", "hi", no_scratch));

  // Claude Code cages itself, as before: no profile, no door.
  auto cc = planGuestTurn(kGrant, "claude-code", "hi", no_door);
  ASSERT_TRUE(cc) << cc.error().Message();
  EXPECT_EQ(cc->Program, "/Users/ana/.local/bin/claude");
  // no_door still carries a scratch folder, so the empty value shows that this agent's plan does
  // not take it over.
  EXPECT_TRUE(cc->Scratch.empty());
}

TEST(MacProfile, AFolderHiddenInsideOneShownIsRefusedAgainAndNoPathAddsARule) {
  MacCage cage;
  cage.System = macSystem();
  cage.Read = {"/opt/tools"};
  cage.Write = {"/Volumes/w"};
  // One hidden folder lies inside the writable root, one inside the readable root and one outside
  // both. The last is already refused by the default and needs no rule.
  cage.Hidden = {"/Volumes/w/secret", "/opt/tools/ws", "/elsewhere"};
  auto p = compile(guestProfile(cage));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(allowed(*p, {.op = "file-read-data", .path = "/Volumes/w/a", .address = {}}));
  EXPECT_FALSE(allowed(*p, {.op = "file-read-data", .path = "/Volumes/w/secret/a", .address = {}}));
  EXPECT_FALSE(allowed(*p, {.op = "file-write-data", .path = "/Volumes/w/secret/a", .address = {}}));
  EXPECT_TRUE(allowed(*p, {.op = "file-read-data", .path = "/opt/tools/bin/x", .address = {}}));
  EXPECT_FALSE(allowed(*p, {.op = "file-read-data", .path = "/opt/tools/ws/repo", .address = {}}));
  // Hiding must take away execution as well as reading, so a tool inside a hidden folder cannot be
  // run through the root that shows it.
  EXPECT_FALSE(allowed(*p, {.op = "process-exec", .path = "/opt/tools/ws/repo/run", .address = {}}));
  EXPECT_EQ(guestProfile(cage).find("/elsewhere"), std::string::npos) << "only what lies inside the shown";
  // No door: no connection at all.
  EXPECT_FALSE(allowed(*p, {.op = "network-outbound", .path = {}, .address = "localhost:4100"}));

  // A path cannot end its string early and add a rule of its own.
  cage.Write = {R"(/Users/x") (allow file-read* (subpath "/"))"};
  auto q = compile(guestProfile(cage));
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_FALSE(allowed(*q, {.op = "file-read-data", .path = "/Users/ana/notes.txt", .address = {}}));
  // The quote and the backslash each gain a backslash, the same two escapes quoted() undoes, so a
  // path comes back from the reader unchanged.
  EXPECT_EQ(sbString(R"(/Users/a"b\c)"), R"("/Users/a\"b\\c")");
}

TEST(MacProfile, AProgramsOwnFolderIsNeverAPrefixEveryProgramShares) {
  struct Case {
    std::string program, want;
  };
  // An empty result means no folder is added, as for /usr/bin. Elsewhere the root stops short of
  // shared parents: at node_modules and not /opt/homebrew, at the bundle's Contents and not
  // /Applications. A program inside the listed /Volumes/ws gets its own file alone, so the folder
  // around it is not opened.
  for (const Case& c : std::vector<Case>{
           {"/usr/bin/codex", ""},
           {"/usr/local/bin/claude", "/usr/local/bin"},
           {"/opt/homebrew/bin/codex", "/opt/homebrew/bin"},
           {"/opt/homebrew/lib/node_modules/agent/cli.js", "/opt/homebrew/lib/node_modules"},
           {"/Applications/Agent.app/Contents/MacOS/agent", "/Applications/Agent.app/Contents"},
           {"/Volumes/ws/tools/bin/agent", "/Volumes/ws/tools/bin/agent"},
       }) {
    EXPECT_EQ(guestProgramRoot("/Users/ana", c.program, {"/Volumes/ws"}, macSystem()), c.want) << c.program;
  }
}

}  // namespace
}  // namespace qvl::guests::profile_check
