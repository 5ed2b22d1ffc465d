// The flows engine's words as a person meets them through the built `qvl`:
// flow files on disk, block graphs piped from one word into the next, and
// the golden fixtures written into a folder.
#include <gtest/gtest.h>

#include <map>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/version.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace {

using qvl::base::Json;

constexpr std::string_view kGreet = R"(name: greet
blocks:
  - name: who
    kind: deterministic
    blade: pure
    out: [{name: name, type: string}]
    body: {builtin: const, args: {value: {name: Ada}}}
  - name: hello
    kind: deterministic
    blade: pure
    in: [{name: name, type: string, required: true}]
    out: [{name: text, type: string}]
    body: {builtin: template, args: {template: "Hello {name}!"}}
    tests:
      - {name: greets, in: {name: Bo}, expect: {text: Hello Bo!}}
  - name: send
    kind: integration
    blade: effect
    capabilities: [net.http]
    in: [{name: text, type: string, required: true}]
)";

class FlowsCli : public ::testing::Test {
 protected:

  qvl::proc::Output Qvl(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    qvl::proc::Command cmd;
    cmd.argv = std::move(args);
    cmd.argv.insert(cmd.argv.begin(), qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl");
    cmd.env = std::vector<std::string>{"HOME=" + home_, "PATH=/usr/bin:/bin"};
    cmd.stdin_data = input.value_or("");
    cmd.timeout = std::chrono::seconds(60);
    auto out = qvl::proc::Run(qvl::Context::Background(), cmd);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().Message());
    return out ? *out : qvl::proc::Output{};
  }
  std::string Write(const std::string& name, std::string_view body) {
    const std::string path = qvl::base::Join(home_, name);
    EXPECT_TRUE(qvl::base::WriteFileAtomic(path, body, 0644).has_value());
    return path;
  }
  std::map<std::string, std::string> Files(const std::string& folder) {
    std::map<std::string, std::string> out;
    auto entries = qvl::base::ReadDir(folder);
    EXPECT_TRUE(entries.has_value());
    for (const auto& e : entries.value_or(std::vector<qvl::base::DirEntry>{})) {
      out[e.name] = qvl::base::ReadFile(qvl::base::Join(folder, e.name)).value_or("<unreadable>");
    }
    return out;
  }

  qvl::testutil::TempDir temp_{"qvl-flows-"};
  std::string home_ = temp_.path();
};

TEST_F(FlowsCli, VersionHelpAndUnknownFlags) {
  auto r = Qvl({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "qvl " + std::string(qvl::base::BuildID()) + "\n");
  EXPECT_EQ(r.err, "");

  r = Qvl({"help"});
  EXPECT_EQ(r.exit_code, 0);
  // The command surface's page, then the engine's usage, both on stdout.
  const std::string head = "qvl \u2014 the Quorvel engine v0 (" + std::string(qvl::base::BuildID()) + ")\n";
  const size_t at = r.out.find(head);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_GT(at, 0u);
  EXPECT_TRUE(r.out.ends_with("hashes:      qvl demo | qvl hash\n"));

  r = Qvl({"-x"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("qvl: unknown command \"-x\"\n\n" + head)) << r.err;
}

TEST_F(FlowsCli, FlowWords) {
  const std::string flow = Write("greet.flow.yaml", kGreet);
  auto r = Qvl({"validate", flow});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok: greet \u2014 3 blocks, laws hold\n");

  r = Qvl({"test", flow});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "  \u2713 hello \u00b7 greets\n  1 passed, 0 failed of 1\n");

  r = Qvl({"plan", "-policy", Write("p.yaml", "name: p\nrules: {net.http: deny}\n"), flow});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "plan: greet\n"
            "  \u25c7 pure    who\n"
            "  \u25c7 pure    hello\n"
            "             name \u2190 who.name : string\n"
            "  \u25c6 effect  send \u2014 denied: policy: net.http=deny\n"
            "             text \u2190 hello.text : string\n"
            "             cache: attempt \u2014 effect: not a fact \u2014 only the idempotent attempt may be replayed\n");

  r = Qvl({"plan", flow, "-policy", "p.yaml"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qvl: expected exactly one flow file\n");

  // `run` belongs to qvl's own table, never to the engine.
  r = Qvl({"run", flow});
  EXPECT_EQ(r.err.find("flow is pure"), std::string::npos);
  EXPECT_EQ(r.out.find("\u25c7 who"), std::string::npos);

  // A saved demo graph handed to a flow word gets the hint.
  auto demo = Qvl({"demo"});
  r = Qvl({"validate", Write("graph.json", demo.out)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("graph.json is a BLOCK GRAPH (the shape `qvl demo` prints), not a flow"), std::string::npos)
      << r.err;
}

TEST_F(FlowsCli, GraphPipes) {
  auto demo = Qvl({"demo"});
  ASSERT_EQ(demo.exit_code, 0);
  ASSERT_TRUE(demo.out.starts_with("{\n  \"id\": \"quote-pipeline\",\n"));

  auto hash = Qvl({"hash"}, demo.out);
  EXPECT_EQ(hash.exit_code, 0) << hash.err;
  auto hashes = qvl::base::Unmarshal(hash.out);
  ASSERT_TRUE(hashes.has_value());
  EXPECT_EQ(hashes->size(), 8u);
  std::string last;
  for (const auto& [name, member] : hashes->items()) {
    EXPECT_GT(name, last);  // ascending ids
    last = name;
    EXPECT_EQ(member.as_string().rfind("sha256:", 0), 0u);
    EXPECT_EQ(member.as_string().size(), 7u + 64u);
  }
  // Hashing is stable from one process to the next.
  EXPECT_EQ(Qvl({"hash"}, demo.out).out, hash.out);

  auto resolve = Qvl({"resolve"}, demo.out);
  EXPECT_EQ(resolve.exit_code, 0) << resolve.err;
  auto wirings = qvl::base::Unmarshal(resolve.out);
  ASSERT_TRUE(wirings.has_value());
  EXPECT_EQ(wirings->size(), 8u);

  auto cache = Qvl({"cache"}, demo.out);
  EXPECT_EQ(cache.exit_code, 0) << cache.err;
  EXPECT_NE(cache.out.find("\"verdict\": \"memo\""), std::string::npos);

  ASSERT_EQ(Qvl({"fixtures", "-dir", home_ + "/fx"}).exit_code, 0);
  auto privacy = Qvl({"privacy", "-lanes", home_ + "/fx/lanes.json"}, demo.out);
  EXPECT_EQ(privacy.exit_code, 0) << privacy.err;
  EXPECT_EQ(privacy.out, qvl::base::ReadFile(home_ + "/fx/quote-pipeline.privacy.json").value_or(""));

  for (const char* w : {"resolve", "hash", "cache", "privacy"}) {
    auto r = Qvl({w});
    EXPECT_EQ(r.exit_code, 1) << w;
    EXPECT_EQ(r.err, "qvl: graph does not parse: EOF\n") << w;
  }
}

// The rule each golden decide case must end in, written out from the rule book.
const std::map<std::string, std::string>& DecideRules() {
  static const auto* m = new std::map<std::string, std::string>{
      {"default mode read", "allow mode.check"},
      {"default mode write", "allow mode.check"},
      {"default mode send", "ask ask"},
      {"default mode pay", "ask ask"},
      {"default mode public", "ask ask"},
      {"mode full read", "allow mode.full"},
      {"mode full write", "allow mode.full"},
      {"mode full send", "allow mode.full"},
      {"mode full pay", "ask ask"},
      {"mode full public", "ask ask"},
      {"mode check read", "allow mode.check"},
      {"mode check write", "allow mode.check"},
      {"mode check send", "ask ask"},
      {"mode check pay", "ask ask"},
      {"mode check public", "ask ask"},
      {"mode approve read", "allow mode.approve"},
      {"mode approve write", "ask ask"},
      {"mode approve send", "ask ask"},
      {"mode approve pay", "ask ask"},
      {"mode approve public", "ask ask"},
      {"mode off read", "allow mode.off.read"},
      {"mode off write", "deny mode.off"},
      {"mode off send", "deny mode.off"},
      {"mode off pay", "deny mode.off"},
      {"mode off public", "deny mode.off"},
      {"offline check read", "allow mode.check"},
      {"offline full read", "allow mode.full"},
      {"offline check write", "allow mode.check"},
      {"offline full write", "allow mode.full"},
      {"offline check send", "deny offline"},
      {"offline full send", "allow mode.full"},
      {"offline check pay", "deny offline"},
      {"offline full pay", "deny offline"},
      {"offline check public", "deny offline"},
      {"offline full public", "deny offline"},
      {"reading off read", "deny reading.off"},
      {"reading off write", "allow mode.full"},
      {"session grant answers the same step", "allow grant.session"},
      {"session grant does not cross to another session", "ask ask"},
      {"session grant expires", "ask ask"},
      {"always grant answers another session", "allow grant.always"},
      {"always grant expires", "ask ask"},
      {"grant covers a lower rung", "allow grant.always"},
      {"grant does not cover a higher rung", "ask ask"},
      {"grant does not cover another target", "ask ask"},
      {"deny is remembered in the session", "deny grant.deny"},
      {"deny wins over an allow", "deny grant.deny"},
      {"deny does not cross to another session", "ask ask"},
      {"grant answers offline", "allow grant.session"},
      {"off mode ignores grants", "deny mode.off"},
      {"unknown risk", "deny unlawful"},
      {"unknown asker", "deny unlawful"},
      {"unknown action", "deny unlawful"},
      {"empty target", "deny unlawful"},
      {"unknown mode", "deny unlawful"},
      {"question without a place", "ask ask"},
  };
  return *m;
}

TEST_F(FlowsCli, FixturesAreByteStableAndHoldTheLadder) {
  const std::string dir = home_ + "/golden";
  auto r = Qvl({"fixtures", "-dir", dir});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "block fixtures written to " + dir + "\n");
  const auto first = Files(dir);
  EXPECT_EQ(first.size(), 23u);
  ASSERT_EQ(Qvl({"fixtures", "-kind", "blocks", "-dir", dir}).exit_code, 0);
  EXPECT_EQ(Files(dir), first);

  r = Qvl({"fixtures", "-dir", dir, "-kind", "flows"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "qvl: fixtures: unknown -kind \"flows\" (want blocks)\n");
  r = Qvl({"fixtures"});
  EXPECT_EQ(r.err, "qvl: fixtures: -dir is required\n");

  auto golden = qvl::base::Unmarshal(first.at("approve.json"));
  ASSERT_TRUE(golden.has_value());
  const Json& decide = (*golden)["decide"];
  ASSERT_EQ(decide.size(), DecideRules().size());
  for (const Json& c : decide.as_array()) {
    const std::string name = c["name"].as_string();
    ASSERT_TRUE(DecideRules().contains(name)) << name;
    EXPECT_EQ(c["verdict"]["outcome"].as_string() + " " + c["verdict"]["rule"].as_string(),
              DecideRules().at(name))
        << name;
    EXPECT_TRUE(c["grants"].is_array()) << name;
  }
  const Json& apply = (*golden)["apply"];
  ASSERT_EQ(apply.size(), 30u);
  for (const Json& c : apply.as_array()) {
    const std::string name = c["name"].as_string();
    const std::string answer = c["answer"].as_string();
    const std::string rung = c["request"]["risk"].as_string();
    std::string want = answer == "maybe" ? "unlawful" : "answer." + answer;
    if (answer == "always" && (rung == "pay" || rung == "public")) want = "answer.always.capped";
    EXPECT_EQ(c["verdict"]["rule"], want) << name;
    const bool lasting = answer == "session" || answer == "always" || answer == "deny";
    EXPECT_EQ(c["grant"].is_object(), lasting) << name;
  }
  const Json& words = (*golden)["words"];
  ASSERT_EQ(words.size(), 15u);
  EXPECT_EQ(words[0]["words"], "expired");
  EXPECT_EQ(words[8]["words"], "expires in 1 hour");
  EXPECT_EQ(words[14]["words"], "expires in 30 days");
  EXPECT_EQ((*golden)["expired"]["rule"], "ask.expired");

  // A folder that is a file: nothing is written.
  const std::string taken = Write("taken", "x");
  r = Qvl({"fixtures", "-dir", taken});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.find("block fixtures written"), std::string::npos);
}

}  // namespace
