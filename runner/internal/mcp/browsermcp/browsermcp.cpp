/*
 * Run looks at the first word only: help words print the usage, and anything but `mcp` is refused.
 * For `mcp`, plan turns the remaining words and a few variables into arguments and environment
 * entries, and withOwnCache extends the child environment before those entries replace variables
 * of the same name. The child then runs in one of two ways, inheriting the real descriptors or
 * exchanging whole strings, and both ways end in exitOf. Variables are read through an EnvLookup,
 * so plan and withOwnCache can be run against a made-up environment.
 */
#include "runner/internal/mcp/browsermcp/browsermcp.hpp"

#include <iostream>
#include <iterator>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::browsermcp {

// Goes to `out` with code 0 when asked for and with code 1 when no word was given; after an
// unknown word it follows the error on `err`.
const std::string_view kUsage =
    "qvl browser mcp    the Playwright MCP server, pointed at this machine's browser\n"
    "\n"
    "  Agents get the same Playwright tools they know, but no window ever pops up\n"
    "  over your work: with QUORVEL_CDP set the server drives the browser Quorvel\n"
    "  already keeps for you, and without it the browser runs headless.\n"
    "\n"
    "  Extra arguments are passed to the server as they are, and yours win over\n"
    "  ours (pass --headed and you get a window, on purpose).\n";

namespace {

// Unset and blank look the same to callers: both give an empty string, so QUORVEL_CDP="  " counts
// as no endpoint.
std::string trimmed(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  return v ? base::TrimSpace(*v) : std::string();
}

// Matches `--name` and `--name=value` but no longer flag: for "headed", `--headed=1` counts and
// `--headed-ish` does not.
bool given(const std::vector<std::string>& args, std::string_view name) {
  const std::string flag = "--" + std::string(name);
  for (const auto& a : args) {
    if (a == flag || base::HasPrefix(a, flag + "=")) return true;
  }
  return false;
}

EnvLookup processEnv() {
  return [](std::string_view name) { return proc::LookupEnv(name); };
}

// A child ended by a signal has no exit code of its own to pass on, so -1 stands for it.
int exitOf(int exit_code, int term_signal) { return term_signal != 0 ? -1 : exit_code; }

// Compares addresses, not contents: a string stream in any one of the three places selects the
// copying path in Run.
bool ownStreams(std::istream& in, std::ostream& out, std::ostream& err) {
  return &in == &std::cin && &out == &std::cout && &err == &std::cerr;
}

}  // namespace

Plan plan(const EnvLookup& env, const std::vector<std::string>& extra) {
  Plan p;
  p.program = "npx";
  std::string package = trimmed(env, "QUORVEL_PLAYWRIGHT_MCP");
  if (package.empty()) package = std::string(kPackage);
  // With -y npx does not stop to ask whether to install the package; the question would sit on the
  // streams that carry MCP.
  p.args = {"-y", package};
  // A person's own endpoint skips this whole block, so neither our endpoint nor --headless is
  // added. Otherwise a set QUORVEL_CDP goes to the environment, and --headless is added only when
  // there is no endpoint and the person named neither window mode.
  if (!given(extra, "cdp-endpoint")) {
    if (std::string cdp = trimmed(env, "QUORVEL_CDP"); !cdp.empty()) {
      p.env.push_back(std::string(kCDPVariable) + "=" + cdp);
    } else if (!given(extra, "headed") && !given(extra, "headless")) {
      p.args.push_back("--headless");
    }
  }
  // The folder is relative, so it falls under the directory the server runs in.
  if (!given(extra, "output-dir")) p.args.insert(p.args.end(), {"--output-dir", ".quorvel/browser/mcp"});
  p.args.insert(p.args.end(), extra.begin(), extra.end());
  return p;
}

std::vector<std::string> withOwnCache(std::vector<std::string> vars, const EnvLookup& env) {
  // npm takes its settings from the environment in either case, so both spellings count as a
  // choice already made.
  if (!trimmed(env, "npm_config_cache").empty() || !trimmed(env, "NPM_CONFIG_CACHE").empty()) return vars;
  const std::string home = trimmed(env, "HOME");
  // A relative HOME ("~" unexpanded) is no home: the cache would be made
  // inside whatever folder the agent started the server in.
  if (home.empty() || !base::IsAbs(home)) return vars;
  const std::string cache = base::Join(home, ".quorvel", "cache", "npm");
  // The folder is made before the variable is added, so a failure leaves the environment unchanged
  // and npm on its default cache.
  if (!base::MkdirAll(cache, 0755)) return vars;
  vars.push_back("npm_config_cache=" + cache);
  return vars;
}

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    out << kUsage;
    return 1;
  }
  const std::string& word = args[0];
  if (word == "help" || word == "-h" || word == "--help") {
    out << kUsage;
    return 0;
  }
  if (word != "mcp") {
    err << "qvl browser: unknown command " << base::Quote(word) << "\n\n" << kUsage;
    return 1;
  }
  const EnvLookup env = processEnv();
  const Plan p = plan(env, std::vector<std::string>(args.begin() + 1, args.end()));
  // Looked up first so that a missing npx gets a sentence saying what needs it, not a bare start
  // error.
  auto program = proc::LookPath(p.program);
  if (!program) {
    err << "qvl browser mcp needs " << p.program << " on PATH (it runs the Playwright MCP server for you)\n";
    return 1;
  }
  proc::Command cmd;
  cmd.argv = {*program};
  cmd.argv.insert(cmd.argv.end(), p.args.begin(), p.args.end());
  cmd.env = withOwnCache(proc::ChildEnv(), env);
  for (const auto& entry : p.env) {
    // The name keeps its "=", so only that exact variable is erased below and not a longer one
    // that begins the same way.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
    // Erased before the push, because a name present twice in an environment block leaves it to
    // the reader which value counts.
    std::erase_if(*cmd.env, [&](const std::string& e) { return e.starts_with(name); });
    cmd.env->push_back(entry);
  }

  if (ownStreams(in, out, err)) {
    // Text still buffered here would otherwise appear after what the child writes to the same
    // descriptors.
    out.flush();
    err.flush();
    // The server ends with this process, which waits for it.
    auto child = proc::Start(Context::Background(), cmd,
                             proc::StartOptions{.stdin_mode = proc::Stdio::kInherit,
                                                .stdout_mode = proc::Stdio::kInherit,
                                                .stderr_mode = proc::Stdio::kInherit,
                                                .die_with_parent = true});
    if (!child) {
      err << "qvl browser mcp: " << child.error().Message() << "\n";
      return 1;
    }
    auto st = child->Wait();
    if (!st) {
      err << "qvl browser mcp: " << st.error().Message() << "\n";
      return 1;
    }
    return exitOf(st->exit_code, st->term_signal);
  }
  // Reads `in` to its end before the child starts, so this path suits prepared input and not a
  // live conversation.
  cmd.stdin_data = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  auto ran = proc::Run(Context::Background(), cmd);
  if (!ran) {
    err << "qvl browser mcp: " << ran.error().Message() << "\n";
    return 1;
  }
  out << ran->out;
  err << ran->err;
  return exitOf(ran->exit_code, ran->term_signal);
}

}  // namespace qvl::browsermcp
