/*
 * Runs a script under node on behalf of two commands and passes the script's exit code back.
 * Contracts first checks that node is known, then has locate find or download the script, puts its
 * path in front of the caller's words and starts node. All contact with the process goes through
 * ToolEnv, which FromOS fills from the real environment and a test can fill with its own
 * functions. A failure before or while starting node becomes one line on err and exit code 1.
 */
#include "runner/internal/cli/contractscli/contractscli.hpp"

#include <fmt/format.h>

#include <ostream>

#include "platform/base/context.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::contractscli {

// The most of a download that is kept: the tool is one script.
constexpr size_t kMaxTool = size_t{32} << 20;

// A failed lookup of the home directory or of node leaves an empty string, so this cannot fail;
// Contracts reports the missing node later. The result keeps a pointer to err, so err must outlive
// it.
ToolEnv FromOS(std::ostream& err) {
  ToolEnv e;
  e.Override = proc::Getenv("QVL_CONTRACTS_CLI");
  auto home = base::UserHomeDir();
  e.Home = home ? *home : "";
  auto node = proc::LookPath("node");
  e.Node = node ? *node : "";
  e.Fetch = fetch;
  e.Run = [](const std::string& program, const std::vector<std::string>& args) -> Result<int> {
    proc::Command cmd;
    cmd.argv = {program};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    proc::StartOptions opts;
    opts.stdin_mode = proc::Stdio::kInherit;
    opts.stdout_mode = proc::Stdio::kInherit;
    opts.stderr_mode = proc::Stdio::kInherit;
    // An interrupt of qvl ends the tool's process group too.
    auto child = proc::Start(SignalContext(), cmd, opts);
    if (!child) return Fail(child.error());
    auto st = child->Wait();
    if (!st) return Fail(st.error());
    return st->term_signal != 0 ? -1 : st->exit_code;
  };
  e.Notices = &err;
  return e;
}

// A failed request and any status other than 200 both become errors, so a redirect or error page
// that reaches this point is never returned as the script.
Result<std::string> fetch(const std::string& url) {
  net::ClientRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(30);
  req.max_body = kMaxTool;
  auto resp = net::Client().Do(Context::Background(), req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Error(fmt::format("{} answered {}", url, resp->status_text)));
  return std::move(resp->body);
}

// Looks in a fixed order: the override, the copy under home, then a download. A set override that
// does not exist is an error and does not fall through, since a mistyped path would otherwise
// quietly run a different tool.
Result<std::string> locate(const std::string& override_path, const std::string& home,
                           const std::function<Result<std::string>(const std::string&)>& fetcher,
                           std::ostream* notices, std::string_view url, std::string_view sha256) {
  if (!override_path.empty()) {
    if (base::Exists(override_path)) return override_path;
    return Fail(Error(fmt::format("QVL_CONTRACTS_CLI points at {}, which is not there", override_path)));
  }
  const std::string dir = base::Join(home, ".qvl/contracts");
  const std::string tool = base::Join(dir, "qvl.mjs");
  if (base::Exists(tool)) return tool;
  if (!fetcher) return Fail(Error("the contracts tool is not on this machine"));
  if (notices != nullptr) *notices << "qvl contracts: first use, downloading the contracts tool from " << url << "\n";
  auto body = fetcher(std::string(url));
  if (!body) return Fail(Wrap(body.error(), "could not download the contracts tool"));
  // Only the tool the build names runs: another file under that address is
  // refused and nothing is saved.
  if (base::Sha256Hex(*body) != sha256) {
    return Fail(Error("could not download the contracts tool: its SHA-256 digest is not the one this build expects"));
  }
  if (auto made = base::MkdirAll(dir, 0755); !made) return Fail(made.error());
  // The body goes to qvl.mjs.part and is then renamed within the same directory. The existence
  // check above looks only at the final name, so a write that stops halfway is not taken for the
  // tool on the next call.
  const std::string part = tool + ".part";
  if (auto w = base::WriteFileAtomic(part, *body, 0644); !w) return Fail(w.error());
  if (auto r = base::Rename(part, tool); !r) return Fail(r.error());
  return tool;
}

int Contracts(const std::vector<std::string>& args, const ToolEnv& env, std::ostream& err) {
  // Tested before locate, so a machine without node downloads nothing.
  if (env.Node.empty()) {
    err << "qvl contracts: the contracts tool runs on node, and node is not on PATH\n";
    return 1;
  }
  auto tool = locate(env.Override, env.Home, env.Fetch, env.Notices);
  if (!tool) {
    err << "qvl contracts: " << tool.error().Message() << "\n";
    return 1;
  }
  // Node expects the script first and its arguments after it: {"list"} becomes the script's path,
  // then list.
  std::vector<std::string> words = {*tool};
  words.insert(words.end(), args.begin(), args.end());
  if (!env.Run) {
    err << "qvl contracts: nothing here can start node\n";
    return 1;
  }
  auto code = env.Run(env.Node, words);
  if (!code) {
    err << "qvl contracts: " << code.error().Message() << "\n";
    return 1;
  }
  return *code;
}

// Confirm({"x"}) calls Contracts with {"confirm", "x"}, so node receives the script's path,
// confirm and x.
int Confirm(const std::vector<std::string>& args, const ToolEnv& env, std::ostream& err) {
  std::vector<std::string> words = {"confirm"};
  words.insert(words.end(), args.begin(), args.end());
  return Contracts(words, env, err);
}

}  // namespace qvl::contractscli
