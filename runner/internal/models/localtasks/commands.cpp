#include "runner/internal/models/localtasks/commands.hpp"

#include <fmt/format.h>

#include <chrono>

#include "platform/base/text.hpp"
#include "runner/internal/models/localtasks/tools.hpp"

namespace qvl::localtasks {
namespace {

enum class Image { kGo, kNode, kPython, kRust };

struct Rule {
  std::vector<std::string_view> lead;
  std::vector<std::string_view> subs;
  std::vector<std::string_view> front;
  Image image;
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = {
      {{"go"}, {"test", "build", "vet"}, {}, Image::kGo},
      {{"npm", "test"}, {}, {}, Image::kNode},
      {{"npm", "run"}, {"test", "build", "lint", "typecheck"}, {}, Image::kNode},
      {{"pnpm"}, {"test", "build", "lint", "typecheck"}, {"corepack"}, Image::kNode},
      {{"pnpm", "run"}, {"test", "build", "lint", "typecheck"}, {"corepack"}, Image::kNode},
      {{"pytest"}, {}, {}, Image::kPython},
      {{"python", "-m", "pytest"}, {}, {}, Image::kPython},
      {{"cargo"}, {"test", "build", "check"}, {}, Image::kRust},
  };
  return r;
}

constexpr std::string_view kDeniedFlags[] = {"-exec", "-toolexec", "--exec", "-c", "--config", "--rootdir", "-p"};
constexpr std::string_view kRefusedChars = ";&|<>`$(){}\\\"'\n\r*?~";

const std::string& imageOf(const SandboxImages& images, Image i) {
  switch (i) {
    case Image::kGo:
      return images.Go;
    case Image::kNode:
      return images.Node;
    case Image::kPython:
      return images.Python;
    case Image::kRust:
      return images.Rust;
  }
  return images.Go;
}

std::string form(const Rule& r) {
  std::string out;
  for (std::string_view w : r.lead) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  if (!r.subs.empty()) {
    out += ' ';
    for (size_t i = 0; i < r.subs.size(); ++i) {
      if (i > 0) out += '|';
      out += r.subs[i];
    }
  }
  out += " ...";
  return out;
}

// The engine client as the commands' port.
class EnginePort : public CommandEngine {
 public:
  explicit EnginePort(std::shared_ptr<docker::Client> c) : c_(std::move(c)) {}
  Result<bool> HasImage(const Context& ctx, std::string_view ref) override { return c_->HasImage(ctx, ref); }
  Result<> PullImage(const Context& ctx, std::string_view ref) override { return c_->PullImage(ctx, ref, nullptr); }
  Result<docker::RunResult> RunOnce(const Context& ctx, const docker::RunSpec& spec) override {
    auto r = c_->RunOnce(ctx, spec);
    if (!r) return Fail(r.error());
    if (r->read_error) return Fail(*r->read_error);
    return r->run;
  }
  Result<std::vector<docker::LabeledContainer>> Labeled(const Context& ctx, std::string_view label) override {
    return c_->ListLabeled(ctx, label);
  }
  Result<> Remove(const Context& ctx, std::string_view id) override { return c_->RemoveContainer(ctx, id, true); }

 private:
  std::shared_ptr<docker::Client> c_;
};

}  // namespace

SandboxImages DefaultImages() {
  return {.Go = "golang:1.26-alpine", .Node = "node:22-alpine", .Python = "python:3.12-slim", .Rust = "rust:1-slim"};
}

std::shared_ptr<CommandEngine> EngineCommands(std::shared_ptr<docker::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<EnginePort>(std::move(client));
}

std::vector<std::string> AllowedCommands() {
  std::vector<std::string> out;
  for (const Rule& r : rules()) out.push_back(form(r));
  return out;
}

Result<ParsedCommand> ParseCommand(std::string_view line, const SandboxImages& images) {
  const std::string trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return Fail(ToolError("command is required"));
  // A NUL or another control byte is no plain command line either.
  bool control = false;
  for (unsigned char c : trimmed) control = control || (c < 0x20 && c != '\t') || c == 0x7f;
  if (control || trimmed.find_first_of(kRefusedChars) != std::string::npos) {
    return Fail(ToolError("command must be a plain command line: no shell operators, quotes, globs or variables"));
  }
  const std::vector<std::string> words = base::Fields(trimmed);
  for (size_t i = 1; i < words.size(); ++i) {
    for (std::string_view flag : kDeniedFlags) {
      const std::string_view w = words[i];
      if (w == flag || (w.starts_with(flag) && w.size() > flag.size() && w[flag.size()] == '=')) {
        return Fail(ToolError(fmt::format("flag {} is not allowed in run_command", flag)));
      }
    }
  }
  const Rule* best = nullptr;
  for (const Rule& r : rules()) {
    if (words.size() < r.lead.size()) continue;
    bool match = true;
    for (size_t i = 0; i < r.lead.size() && match; ++i) match = words[i] == r.lead[i];
    if (match && !r.subs.empty()) {
      match = words.size() > r.lead.size();
      if (match) {
        bool sub = false;
        for (std::string_view s : r.subs) sub = sub || words[r.lead.size()] == s;
        match = sub;
      }
    }
    if (match && (best == nullptr || r.lead.size() > best->lead.size())) best = &r;
  }
  if (best == nullptr) {
    return Fail(ToolError(fmt::format("command {} is not on the whitelist. Allowed: {}", base::Quote(trimmed),
                                      base::Join(AllowedCommands(), "; "))));
  }
  ParsedCommand out;
  for (std::string_view w : best->front) out.argv.emplace_back(w);
  out.argv.insert(out.argv.end(), words.begin(), words.end());
  out.image = imageOf(images, best->image);
  return out;
}

docker::RunSpec CommandSpec(const ParsedCommand& cmd, const std::string& real_root, const std::string& scratch,
                            const std::string& workdir, bool allow_network, int64_t now_ns) {
  docker::RunSpec spec;
  spec.Name = fmt::format("qvl-local-ai-cmd-{}", now_ns);
  spec.Image = cmd.image;
  spec.Cmd = cmd.argv;
  spec.Env = {{"HOME", "/scratch"},
              {"XDG_CACHE_HOME", "/scratch/.cache"},
              {"GOCACHE", "/scratch/go-cache"},
              {"GOMODCACHE", "/scratch/go-mod"},
              {"GOFLAGS", "-buildvcs=false"},
              {"GOTOOLCHAIN", "local"},
              {"npm_config_cache", "/scratch/npm"},
              {"COREPACK_HOME", "/scratch/corepack"},
              {"CARGO_TARGET_DIR", "/scratch/target"},
              {"PYTHONDONTWRITEBYTECODE", "1"},
              {"CI", "1"}};
  spec.Network = allow_network ? "bridge" : "none";
  spec.Mounts = {{.HostPath = real_root, .ContainerPath = "/repo", .Writable = false},
                 {.HostPath = scratch, .ContainerPath = "/scratch", .Writable = true}};
  spec.WorkingDir = workdir;
  spec.MemoryBytes = int64_t{4294967296};
  spec.NanoCPUs = int64_t{2000000000};
  return spec;
}

std::string clipTail(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The kept part begins at a line's start, else at a word's, within its
  // first KiB: a secret cut at its head leaves an end the mask does not
  // know, and a value cut from its name is no longer marked by it, so the
  // model would read either.
  size_t from = text.size() - limit;
  if (text[from - 1] != '\n') {
    const std::string_view reach = text.substr(from, 1024);
    size_t next = reach.find('\n');
    if (next == std::string_view::npos) next = reach.find_first_of(" \t");
    if (next != std::string_view::npos && from + next + 1 < text.size()) from += next + 1;
  }
  return fmt::format("[{} earlier bytes omitted]\n", from) + std::string(text.substr(from));
}

std::string FormatTook(base::Duration d) {
  const auto secs = std::chrono::round<std::chrono::seconds>(d);
  return base::FormatDuration(std::chrono::duration_cast<base::Duration>(secs < std::chrono::seconds(0)
                                                                             ? std::chrono::seconds(0)
                                                                             : secs));
}

}  // namespace qvl::localtasks
