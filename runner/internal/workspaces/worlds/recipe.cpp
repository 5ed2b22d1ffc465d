/*
 * Turns a repository's recipe text into the variables, port mappings and commands of one task's
 * world, and runs those commands. ParseRecipe checks the YAML and fills a Recipe; the host ports
 * found by FreePorts then meet it in Recipe::Env, for the `${port:NAME}` placeholders, and in
 * OverrideText, for the compose mappings. Stack::Up hands docker the override file by name and
 * does not write it, so WriteOverride has to come first. PlanInstall decides what to install
 * without running anything, and Install carries the plan out.
 */
#include "runner/internal/workspaces/worlds/recipe.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/server.hpp"
#include "platform/proc/proc.hpp"
#include "platform/sys/toolpath.hpp"
#include "platform/yaml/yaml.hpp"
#include "runner/internal/workspaces/worlds/worlds.hpp"

namespace qvl::worlds {

namespace {

// The most output kept in an install failure's message.
constexpr size_t kInstallTail = 400;

// The helpers below return errors already built this way, so ParseRecipe passes them on as they
// are; wrapping again would name the file twice.
Error recipeErr(std::string what) { return Wrap(Error(std::move(what)), kRecipePath); }

// A scalar's text, or an error naming where a text was wanted.
Result<std::string> scalarText(const yaml::Node& n, std::string_view where) {
  // A key with nothing after it is accepted: `A:` under `env` gives the variable A an empty text.
  if (n.IsNull()) return std::string();
  if (!n.IsScalar()) return Fail(recipeErr(fmt::format("{} must be a text", where)));
  return n.text;
}

// Commands are counted from 0 in the errors, so a bad second entry under `reset` is reported as
// reset[1].
Result<std::vector<CommandLine>> commandList(const yaml::Node& n, std::string_view key) {
  std::vector<CommandLine> out;
  if (n.IsNull()) return out;
  if (!n.IsSequence()) return Fail(recipeErr(fmt::format("{} must be a list of commands", key)));
  for (size_t i = 0; i < n.items.size(); ++i) {
    const yaml::Node& c = n.items[i];
    CommandLine line;
    if (c.IsSequence()) {
      for (const auto& part : c.items) {
        auto t = scalarText(part, fmt::format("{}[{}]: each part of a command", key, i));
        if (!t) return Fail(t.error());
        line.push_back(std::move(*t));
      }
    } else if (!c.IsNull()) {
      // A plain text such as `- npm install` is refused, since splitting it into arguments would
      // need shell rules that nothing here applies.
      return Fail(recipeErr(fmt::format("{}[{}] must be a list: the program, then its arguments", key, i)));
    }
    // A null entry still adds an empty command; Stack::Reset and Install step over those, as they
    // hold no program.
    out.push_back(std::move(line));
  }
  return out;
}

// The output of a child: standard output, then standard error.
std::string combined(const proc::Output& out) { return out.out + out.err; }

// For messages only: nothing is quoted, so the parts cannot be told apart again once one of them
// holds a space.
std::string joinCommand(const std::vector<std::string>& parts) { return base::Join(parts, " "); }

// Runs one command of the world's own (a reset step) with the world's
// variables; "" on success, else the failure as the recipe's texts say it.
std::optional<Error> runStep(const Context& ctx, const std::string& folder, CommandLine argv,
                             const std::map<std::string, std::string>& vars) {
  // Taken before argv is moved into the command, because both failure texts start with it.
  const std::string line = joinCommand(argv);
  proc::Command cmd{.argv = std::move(argv), .dir = folder, .env = OverlayEnv(proc::ChildEnv(), vars)};
  auto out = proc::Run(ctx, cmd);
  if (!out) return Errorf("{}: {}: ", line, out.error().Message());
  // All four must hold: a child that was canceled or timed out counts as failed even with exit
  // code 0.
  if (out->exit_code == 0 && out->term_signal == 0 && !out->canceled && !out->timed_out) return std::nullopt;
  return Errorf("{}: {}: {}", line, proc::ExitText(*out), base::TrimSpace(combined(*out)));
}

// Whether `<folder>/.quorvel` is a real folder of the worktree (or absent):
// a link there would carry the runner's writes out of the worktree.
Result<> quorvelFolderOK(const std::string& folder) {
  const std::string dir = base::Join(folder, ".quorvel");
  // Lstat looks at the name itself; following a link would show the target folder and let it pass.
  auto info = base::Lstat(dir);
  if (!info) {
    if (Is(info.error(), ErrNotExist)) return Ok();
    return Fail(info.error());
  }
  if (info->is_symlink || !info->is_dir) return Failf("{} is not a folder of the worktree", dir);
  return Ok();
}

}  // namespace

// Works on copies, so one Recipe can serve worlds with different ports. With db at 15400,
// `${port:db}/${port:cache}` becomes `15400/${port:cache}` when `ports` has no cache. No name is
// added or dropped.
std::map<std::string, std::string> Recipe::Env(const std::map<std::string, int64_t>& ports) const {
  std::map<std::string, std::string> out;
  for (const auto& [name, raw] : EnvRaw) {
    std::string v = raw;
    if (v.find("${port:") != std::string::npos) {
      for (const auto& [svc, port] : ports) v = base::ReplaceAll(v, "${port:" + svc + "}", std::to_string(port));
    }
    out[name] = std::move(v);
  }
  return out;
}

std::vector<std::string> Recipe::Services() const {
  std::vector<std::string> names;
  names.reserve(Expose.size());
  for (const auto& [name, _] : Expose) names.push_back(name);
  return names;  // a std::map is already in ascending byte order
}

// Keys are looked up by name, so unknown ones are ignored. The first fault ends the parsing and no
// partial recipe comes back.
Result<Recipe> ParseRecipe(std::string_view text) {
  auto doc = yaml::Parse(text);
  if (!doc) return Fail(Wrap(doc.error(), kRecipePath));
  Recipe r;
  if (doc->IsNull()) return r;
  if (!doc->IsMap()) return Fail(recipeErr("the recipe must be a mapping of keys"));
  if (const yaml::Node* expose = doc->Find("expose"); expose != nullptr && !expose->IsNull()) {
    if (!expose->IsMap()) return Fail(recipeErr("expose must map service names to ports"));
    for (const auto& [k, v] : expose->members) {
      if (!k.IsScalar()) return Fail(recipeErr("expose: a service name must be a text"));
      // A list or a mapping is turned into a failed parse here, so that both kinds of bad port end
      // in the one message below.
      auto port = v.IsScalar() ? base::ParseInt(v.text, 0) : Result<int64_t>(Fail(Error("not a scalar")));
      if (!port) {
        return Fail(recipeErr(
            fmt::format("expose: the port of {} must be a whole number, not {}", base::Quote(k.text),
                        v.IsScalar() ? base::Quote(v.text) : std::string("a list or a mapping"))));
      }
      r.Expose[k.text] = *port;
    }
  }
  if (const yaml::Node* env = doc->Find("env"); env != nullptr && !env->IsNull()) {
    if (!env->IsMap()) return Fail(recipeErr("env must map variable names to texts"));
    for (const auto& [k, v] : env->members) {
      if (!k.IsScalar()) return Fail(recipeErr("env: a variable name must be a text"));
      auto t = scalarText(v, "env: the value of " + base::Quote(k.text));
      if (!t) return Fail(t.error());
      r.EnvRaw[k.text] = std::move(*t);
    }
  }
  if (const yaml::Node* reset = doc->Find("reset"); reset != nullptr) {
    auto cmds = commandList(*reset, "reset");
    if (!cmds) return Fail(cmds.error());
    r.Reset = std::move(*cmds);
  }
  // Unlike `reset`, the mere presence of this key counts: `install:` and `install: []` both leave
  // the list empty but set InstallSet, which stops PlanInstall from looking at lock files.
  if (const yaml::Node* install = doc->Find("install"); install != nullptr) {
    auto cmds = commandList(*install, "install");
    if (!cmds) return Fail(cmds.error());
    r.Install = std::move(*cmds);
    r.InstallSet = true;
  }
  return r;
}

Result<Recipe> ReadRecipe(const std::string& folder) {
  // Comes before the read, which would otherwise go through a linked folder to a file elsewhere.
  if (auto ok = quorvelFolderOK(folder); !ok) return Fail(ok.error());
  auto data = base::ReadFileLimit(base::Join(folder, kRecipePath), kMaxRecipeBytes);
  if (!data) {
    // Other read failures must surface, or the world would start without the settings its
    // repository asked for.
    if (Is(data.error(), ErrNotExist)) return Recipe{};
    return Fail(data.error());
  }
  return ParseRecipe(*data);
}

std::string FindCompose(const std::string& folder) {
  // Listed by preference: with compose.yaml and docker-compose.yml both present, compose.yaml is
  // returned.
  for (std::string_view name : {"compose.yaml", "compose.yml", "docker-compose.yaml", "docker-compose.yml"}) {
    if (base::Lstat(base::Join(folder, name))) return std::string(name);
  }
  return "";
}

// Probes by opening a listener on each port in turn. With 15401 busy and its neighbours free,
// FreePorts(2, 15400) gives {15400, 15402}, so callers must not count on adjacent ports.
Result<std::vector<int64_t>> FreePorts(int count, int64_t start) {
  if (start < 1024) start = kFirstPort;
  std::vector<int64_t> taken;
  if (count <= 0) return taken;
  for (int64_t p = start; p <= kLastPort; ++p) {
    auto ln = net::Listen("127.0.0.1:" + std::to_string(p));
    if (!ln) continue;
    // Let go at once, as docker could not bind a port still held here.
    ln->Close();
    taken.push_back(p);
    if (static_cast<int>(taken.size()) == count) return taken;
  }
  // Ports already found are dropped: the caller gets all `count` of them or an error.
  return Failf("no free ports left above {}", start);
}

std::string OverrideText(const std::map<std::string, int64_t>& ports, const std::map<std::string, int64_t>& expose) {
  std::string out =
      "# Сгенерировано Quorvel (миром задачи).\n"
      "# Правки здесь перетираются при следующем запуске мира.\n";
  std::string services;
  for (const auto& [name, host] : ports) {
    auto it = expose.find(name);
    if (host == 0 || it == expose.end() || it->second == 0) continue;
    services += fmt::format("  {}:\n    ports:\n      - \"127.0.0.1:{}:{}\"\n", name, host, it->second);
  }
  // A bare `services:` would be a null in YAML; `{}` keeps it a mapping when no service is mapped.
  out += services.empty() ? "services: {}\n" : "services:\n" + services;
  return out;
}

Result<> WriteOverride(const std::string& folder, const std::map<std::string, int64_t>& ports,
                       const std::map<std::string, int64_t>& expose) {
  // Must precede the two calls below, which would act through a linked folder.
  if (auto ok = quorvelFolderOK(folder); !ok) return ok;
  if (auto r = base::MkdirAll(base::Join(folder, ".quorvel"), 0700); !r) return r;
  return base::WriteFileAtomic(base::Join(folder, kOverridePath), OverrideText(ports, expose), 0600);
}

std::pair<std::string, std::optional<Error>> execCompose(const Context& ctx, const std::string& folder,
                                                        const std::vector<std::string>& args) {
  proc::Command cmd;
  cmd.argv = {"docker", "compose"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.dir = folder;
  auto out = proc::Run(ctx, cmd);
  if (!out) return {"", Errorf("docker compose {}: {}: ", joinCommand(args), out.error().Message())};
  std::string text = combined(*out);
  if (out->exit_code == 0 && out->term_signal == 0 && !out->canceled && !out->timed_out) {
    return {std::move(text), std::nullopt};
  }
  // Docker without the compose command words its complaint by how it read the arguments; the flag
  // text comes from taking `-p` as an option of its own. The signs are searched only after a
  // failure, so the same words in a successful run's output change nothing.
  for (std::string_view sign : {"unknown command: docker compose", "unknown shorthand flag: 'p'",
                                "is not a docker command"}) {
    if (text.find(sign) != std::string::npos) return {std::move(text), Error(ErrComposeMissing)};
  }
  // Built before the return moves `text` away.
  Error err = Errorf("docker compose {}: {}: {}", joinCommand(args), proc::ExitText(*out), base::TrimSpace(text));
  return {std::move(text), std::move(err)};
}

Result<> Stack::Up(const Context& ctx, const World& w) const {
  if (w.Compose.empty()) return Fail(Error(ErrNoStack));
  // Compose lays later -f files over earlier ones, so the override comes second. Both names are
  // relative to the worktree, which is why the command runs in w.Path.
  auto [_, err] = Run(ctx, w.Path,
                      {"-p", w.Project, "-f", w.Compose, "-f", std::string(kOverridePath), "up", "-d"});
  if (err) return Fail(std::move(*err));
  return Ok();
}

// The order matters: the old volumes go before the stack comes up again, and the recipe's commands
// follow because they may need its services.
Result<> Stack::Reset(const Context& ctx, const Recipe& recipe, const World& w) const {
  if (auto [_, err] = Run(ctx, w.Path, {"-p", w.Project, "down", "-v"}); err) return Fail(std::move(*err));
  if (auto up = Up(ctx, w); !up) return up;
  const auto vars = recipe.Env(w.Ports);
  for (const auto& step : recipe.Reset) {
    if (step.empty()) continue;
    if (auto err = runStep(ctx, w.Path, step, vars)) return Fail(std::move(*err));
  }
  return Ok();
}

InstallPlan PlanInstall(const std::string& folder, const Recipe& recipe) {
  InstallPlan plan;
  if (!recipe.Install.empty()) {
    plan.Tool = "recipe";
    plan.Steps = recipe.Install;
    return plan;
  }
  if (recipe.InstallSet) {
    plan.Reason = "this project asked for no install step";
    return plan;
  }
  struct Row {
    std::string_view lock, tool, ecosystem;
    CommandLine cmd;
  };
  // Row order is the rule: the first file found wins its ecosystem, so package.json stands after
  // the node lock files. With pnpm-lock.yaml, package.json and go.mod present, package.json is
  // passed over and Tool becomes `pnpm+go`.
  const Row rows[] = {
      {"pnpm-lock.yaml", "pnpm", "node", {"pnpm", "install", "--frozen-lockfile"}},
      {"yarn.lock", "yarn", "node", {"yarn", "install", "--frozen-lockfile"}},
      {"bun.lockb", "bun", "node", {"bun", "install"}},
      {"bun.lock", "bun", "node", {"bun", "install"}},
      {"package-lock.json", "npm", "node", {"npm", "ci"}},
      {"package.json", "npm", "node", {"npm", "install"}},
      {"go.mod", "go", "go", {"go", "mod", "download"}},
      {"uv.lock", "uv", "python", {"uv", "sync"}},
      {"Cargo.toml", "cargo", "rust", {"cargo", "fetch"}},
  };
  std::vector<std::string_view> taken;
  for (const Row& row : rows) {
    if (std::find(taken.begin(), taken.end(), row.ecosystem) != taken.end()) continue;
    if (!base::Lstat(base::Join(folder, row.lock))) continue;
    taken.push_back(row.ecosystem);
    plan.Steps.push_back(row.cmd);
    plan.Tool += (plan.Tool.empty() ? "" : "+") + std::string(row.tool);
  }
  if (plan.Steps.empty()) {
    plan.Reason = "no lockfile recognised in this project; name the command in .quorvel/world.yml under `install:`";
  }
  return plan;
}

Result<> Install(const Context& ctx, const std::string& folder, const InstallPlan& plan,
                 const std::map<std::string, std::string>& vars) {
  // Each program is looked up just before its step, so earlier commands have already run when a
  // later program turns out to be missing.
  for (const auto& step : plan.Steps) {
    if (step.empty()) continue;
    // A relative path names a program of the worktree, not of the folder
    // the runner happens to run in.
    std::string name = step.front();
    if (name.find('/') != std::string::npos && !base::IsAbs(name)) name = base::Join(folder, name);
    const std::string program = sys::toolpath::Find({name});
    if (program.empty()) {
      return Failf("{} is not installed on this machine (or the runner cannot see it)", step.front());
    }
    proc::Command cmd;
    cmd.argv = step;
    // The found path is what runs, while messages keep the recipe's own spelling from `step`.
    cmd.argv.front() = program;
    cmd.dir = folder;
    cmd.env = OverlayEnv(proc::ChildEnv(), vars);
    auto out = proc::Run(ctx, cmd);
    if (!out) return Failf("{}: {}: ", joinCommand(step), out.error().Message());
    if (out->exit_code == 0 && out->term_signal == 0 && !out->canceled && !out->timed_out) continue;
    std::string tail = base::TrimSpace(combined(*out));
    // The limit counts bytes and leaves out the ellipsis, which marks that the start was cut.
    if (tail.size() > kInstallTail) tail = "\u2026" + std::string(base::TailBytes(tail, kInstallTail));
    return Failf("{}: {}: {}", joinCommand(step), proc::ExitText(*out), tail);
  }
  return Ok();
}

// Each name in `vars` ends up in the list once: {PATH=/bin, DB_PORT=1} with DB_PORT set to 15400
// gives {PATH=/bin, DB_PORT=15400}. With two entries for a name, the winner would depend on the
// program reading them.
std::vector<std::string> OverlayEnv(std::vector<std::string> env, const std::map<std::string, std::string>& vars) {
  if (vars.empty()) return env;
  std::vector<std::string> out;
  out.reserve(env.size() + vars.size());
  for (auto& e : env) {
    const size_t eq = e.find('=');
    // An entry without `=` has no name to compare and is kept.
    if (eq != std::string::npos && vars.contains(e.substr(0, eq))) continue;
    out.push_back(std::move(e));
  }
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

}  // namespace qvl::worlds
