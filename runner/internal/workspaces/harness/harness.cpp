/*
 * Loads harness profiles from YAML, checks them, and runs the command they describe to answer a
 * question. Loading goes through LoadChain, which reads one file, loads its parent by recursion,
 * fills the fields the file left out and validates the merged result. Asking goes the other way:
 * Wrap puts the instructions in front, Argument fills the command line, the process runs, and
 * Answer reads its output. Doc holds plain values and the asking functions carry their own copy of
 * it, so nothing is shared between calls. DirtyPathsOf stands apart and only parses git status
 * text.
 */
#include "runner/internal/workspaces/harness/harness.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/yaml/yaml.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::harness {
namespace {

using base::Json;

// The timeout message in Installed spells out this number as "10s", so the two have to change
// together.
constexpr auto kCheckLimit = std::chrono::seconds(10);

// Guards profile names and driver names alike. With no dot or slash allowed, a name plus ".yaml"
// stays a single file name: "a.b" and "../p" are both refused, and so is the empty name.
bool NameRule(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The keys a profile file may set, in the order of the record.
constexpr std::string_view kKeys[] = {"extends", "driver", "instructions", "argv", "stdin", "read",
                                      "field",   "check",  "provider",     "about"};

// Reads one value of the file into the record, strictly by type.
Result<> Set(Doc& d, std::string_view key, const yaml::Node& v) {
  auto text = [&](std::string& out) -> Result<> {
    if (!v.IsScalar()) return Failf("{} must be text", key);
    out = v.text;
    return Ok();
  };
  auto list = [&](std::vector<std::string>& out) -> Result<> {
    if (!v.IsSequence()) return Failf("{} must be a list of strings", key);
    out.clear();
    for (const auto& item : v.items) {
      // A null item inside a list is accepted and its text taken, while a null in place of a whole
      // value is turned away by LoadChain before Set runs.
      if (!item.IsScalar() && !item.IsNull()) return Failf("{} must be a list of strings", key);
      out.push_back(item.text);
    }
    return Ok();
  };
  if (key == "extends") return text(d.Extends);
  if (key == "driver") return text(d.Driver);
  if (key == "instructions") return text(d.Instructions);
  if (key == "argv") return list(d.Argv);
  if (key == "stdin") {
    auto b = yaml::Bool(v);
    if (!b) return Failf("stdin must be true or false");
    d.Stdin = *b;
    return Ok();
  }
  if (key == "read") return text(d.Read);
  if (key == "field") return text(d.Field);
  if (key == "check") return list(d.Check);
  if (key == "provider") return text(d.Provider);
  if (key == "about") return text(d.About);
  // The keys are written out by hand in this sentence, so a new key needs a branch above and a
  // word here.
  return Failf("unknown key {}: a profile has extends, driver, instructions, argv, stdin, read, field, check, "
               "provider and about",
               base::Quote(key));
}

// The chain holds the profiles that led here, outermost first. It is passed by value, so a level
// can add to it without disturbing its caller. Since every level ends in Validate, a parent must
// be a valid profile by itself, not just a set of shared fields.
Result<Doc> LoadChain(std::string_view folder, std::string_view name, std::vector<std::string> chain) {
  if (!NameRule(name)) return Failf("bad harness name {}", base::Quote(name));
  // Checked before the file is read, so a loop ends at the first repeated name. With a extending b
  // and b extending a, the third call finds a in the chain and reports a -> b -> a.
  if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
    chain.emplace_back(name);
    return Failf("harness inheritance cycle: {}", base::Join(chain, " -> "));
  }
  // The chain does not yet count this profile. The 32nd profile arrives with 31 names before it
  // and passes; the 33rd arrives with 32 and fails.
  if (chain.size() >= static_cast<size_t>(kMaxChain)) return Failf("harness inheritance exceeds {} profiles", kMaxChain);
  const std::string file = std::string(name) + ".yaml";
  // A regular file directly in the folder, never through a link out of it
  // and never a FIFO that would hang the reader.
  auto data = base::ReadFileBeneath(folder, file, kMaxProfileFile);
  if (!data) return Fail(data.error());
  auto docs = yaml::Documents(*data, 2);
  if (!docs) return Failf("{}: {}", file, docs.error().Message());
  if (*docs != 1) return Failf("{}: expected exactly one YAML document", file);
  auto parsed = yaml::Parse(*data);
  if (!parsed) return Failf("{}: {}", file, parsed.error().Message());
  const yaml::Node& top = *parsed;
  if (!top.IsMap()) return Failf("{}: expected a profile mapping", file);
  Doc d;
  // Records which keys the file wrote, because the values cannot tell: an explicit "stdin: false"
  // looks the same in the record as a missing one, yet it must override a parent's true.
  std::set<std::string, std::less<>> set;
  for (const auto& [k, v] : top.members) {
    if (k.IsScalar() && k.text == "<<") {
      return Failf("{}: use extends and explicit values instead of YAML merges or null", file);
    }
    // This test precedes the key checks, so "colour:" with no value gets this message and not the
    // one about an unknown key.
    if (v.IsNull()) return Failf("{}: use extends and explicit values instead of YAML merges or null", file);
    if (!k.IsScalar()) return Failf("{}: keys must be text", file);
    if (set.contains(k.text)) return Failf("{}: key {} is set twice", file, base::Quote(k.text));
    if (auto r = Set(d, k.text, v); !r) return Failf("{}: {}", file, r.error().Message());
    set.insert(k.text);
  }
  // Presence decides, not content: an empty extends value still goes to LoadChain and fails there
  // as a bad name.
  if (set.contains("extends")) {
    chain.emplace_back(name);
    auto parent = LoadChain(folder, d.Extends, chain);
    if (!parent) {
      // Each level adds its own link in front, so the final message reads from the requested
      // profile down to the one that failed.
      return Fail(Wrapf(parent.error(), "harness {} extends {}", base::Quote(name), base::Quote(d.Extends)));
    }
    Doc p = std::move(*parent);
    // A profile that says how to run does not inherit the parent's way of
    // running.
    if (set.contains("argv") || set.contains("driver")) {
      // Without this reset, a child that sets argv over a parent with a driver would end up with
      // both and fail Validate. The provider goes too, while about and instructions are still
      // inherited.
      p.Argv.clear();
      p.Driver.clear();
      p.Check.clear();
      p.Stdin = false;
      p.Read.clear();
      p.Field.clear();
      p.Provider.clear();
    }
    // Extends is not filled from the parent, so the result names the direct parent and not the
    // root of the chain.
    if (!set.contains("argv")) d.Argv = p.Argv;
    if (!set.contains("driver")) d.Driver = p.Driver;
    if (!set.contains("stdin")) d.Stdin = p.Stdin;
    if (!set.contains("read")) d.Read = p.Read;
    if (!set.contains("field")) d.Field = p.Field;
    if (!set.contains("check")) d.Check = p.Check;
    if (!set.contains("provider")) d.Provider = p.Provider;
    if (!set.contains("about")) d.About = p.About;
    if (!set.contains("instructions")) d.Instructions = p.Instructions;
  }
  // Validation has to wait for the merge: a file holding only "extends: base" has no argv of its
  // own and would fail earlier.
  d.Name = std::string(name);
  if (auto r = d.Validate(); !r) return Fail(Wrapf(r.error(), "harness {}", base::Quote(name)));
  return d;
}

std::string Trimmed(std::string_view s) { return base::TrimSpace(s); }

}  // namespace

Json ToJSON(const Broken& b) { return Json{{"name", b.Name}, {"reason", b.Reason}}; }

std::string Dir(std::string_view root) { return base::Join(root, ".quorvel", "harnesses"); }

Result<Doc> Load(std::string_view root, std::string_view name) { return LoadFrom(Dir(root), name); }

Result<Doc> LoadFrom(std::string_view folder, std::string_view name) { return LoadChain(folder, name, {}); }

// One unusable profile does not fail the listing. Every file is loaded with its full chain, so a
// broken parent puts its heirs in Bad as well.
Result<Listing> List(std::string_view folder) {
  Listing out;
  auto entries = base::ReadDir(std::string(folder));
  if (!entries) {
    if (Is(entries.error(), ErrNotExist)) return out;
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".yaml")) continue;
    // The 5 is the length of ".yaml". Files with a name that NameRule refuses are not skipped;
    // they land in Bad with that reason.
    const std::string name = e.name.substr(0, e.name.size() - 5);
    auto doc = LoadFrom(folder, name);
    if (doc) {
      out.Good.push_back(std::move(*doc));
    } else {
      out.Bad.push_back({name, doc.error().Message()});
    }
  }
  std::sort(out.Good.begin(), out.Good.end(), [](const Doc& a, const Doc& b) { return a.Name < b.Name; });
  std::sort(out.Bad.begin(), out.Bad.end(), [](const Broken& a, const Broken& b) { return a.Name < b.Name; });
  return out;
}

// A driver profile is finished after the first block, and the rules below apply to commands alone.
// Provider, about and instructions are free in both kinds.
Result<> Doc::Validate() const {
  if (!Driver.empty()) {
    if (!NameRule(Driver)) return Failf("driver must be an adapter name");
    if (!Argv.empty() || Stdin || !Read.empty() || !Field.empty() || !Check.empty()) {
      return Failf("driver cannot be combined with command fields: argv, stdin, read, field, check");
    }
    return Ok();
  }
  if (Argv.empty() || Blank(Argv.front())) return Failf("argv is required: name the command that runs this assistant");
  // The placeholder may be part of a larger argument, so "--ask={{prompt}}" counts as hearing the
  // question.
  const bool hears = Stdin || std::any_of(Argv.begin(), Argv.end(), [](const std::string& a) {
                       return a.find(kPrompt) != std::string::npos;
                     });
  if (!hears) {
    return Failf("argv must contain {}, or set 'stdin: true': otherwise the assistant never hears the question", kPrompt);
  }
  // An empty Read is allowed and behaves as "text", since Answer only singles out "jsonl".
  if (!Read.empty() && Read != "text" && Read != "jsonl") {
    return Failf("read must be {} or {}", base::Quote("text"), base::Quote("jsonl"));
  }
  if (Read == "jsonl" && Blank(Field)) return Failf("read: jsonl needs 'field': which key of the line carries the text");
  if (!Field.empty() && Read != "jsonl") return Failf("field requires read: jsonl (clear field when switching to text)");
  // An empty list means no check at all, whereas a list starting with a blank word is refused.
  if (!Check.empty() && Blank(Check.front())) return Failf("check must name a command");
  return Ok();
}

Result<> Doc::Installed(const Context& ctx) const {
  if (!Driver.empty()) return Failf("driver {} must be resolved by the host", base::Quote(Driver));
  if (Argv.empty()) return Failf("argv is required");
  if (!proc::LookPath(Argv.front())) return Failf("{} is not on this machine", Argv.front());
  if (Check.empty()) return Ok();
  // The check is a command of its own, run from its words like any other.
  auto out = proc::Run(ctx, proc::Command{.argv = Check, .timeout = kCheckLimit, .max_output = size_t{1} << 20});
  if (!out) return Failf("{}: {}", Argv.front(), out.error().Message());
  if (out->exit_code == 0 && !out->timed_out && !out->canceled) return Ok();
  // Both streams are joined, so a complaint is found whichever one the check wrote to. Only when
  // both are blank does the timeout or exit text stand in.
  std::string said = Trimmed(out->out + out->err);
  if (said.empty()) said = out->timed_out ? "the check did not finish within 10s" : proc::ExitText(*out);
  return Failf("{}: {}", Argv.front(), said);
}

std::vector<std::string> Doc::Argument(std::string_view prompt) const {
  std::vector<std::string> out;
  out.reserve(Argv.size());
  for (const auto& a : Argv) out.push_back(base::ReplaceAll(a, kPrompt, prompt));
  return out;
}

// In text mode blank output is a successful empty answer; in jsonl mode finding no text is an
// error. Lines that are not JSON objects are skipped, so progress output may be mixed in.
Result<std::string> Doc::Answer(std::string_view output) const {
  if (Read != "jsonl") return Trimmed(output);
  std::vector<std::string> texts;
  for (const auto& line : base::Split(output, "\n")) {
    if (Blank(line)) continue;
    auto v = base::Unmarshal(line);
    if (!v || !v->is_object()) continue;
    const Json* f = v->find(Field);
    // Values that are not strings are passed over, not converted: {"text":1} adds nothing for the
    // field "text".
    if (f == nullptr || !f->is_string() || Blank(f->as_string())) continue;
    texts.push_back(Trimmed(f->as_string()));
  }
  if (texts.empty()) return Failf("no {} in the output: the assistant printed something else", base::Quote(Field));
  return base::Join(texts, "\n");
}

std::string Doc::WrapPrompt(std::string_view prompt) const {
  const std::string instructions = Trimmed(Instructions);
  // Blank instructions leave the prompt exactly as given, with no headings and no trimming.
  if (instructions.empty()) return std::string(prompt);
  return "Harness instructions:\n" + instructions + "\n\nCurrent task:\n" + std::string(prompt);
}

AskFunc Doc::Wrap(AskFunc ask) const {
  // The profile is copied into the function, which may therefore outlive the Doc it came from.
  return [doc = *this, ask = std::move(ask)](const Context& ctx, const std::string& prompt) {
    return ask(ctx, doc.WrapPrompt(prompt));
  };
}

AskFunc Doc::Ask(const std::string& folder) const {
  AskFunc run = [doc = *this, folder](const Context& ctx, const std::string& prompt) -> Result<std::string> {
    // A Doc can be filled in by hand without Load, so its rules are checked again at each
    // question, before anything starts.
    if (auto r = doc.Validate(); !r) return Fail(r.error());
    if (!doc.Driver.empty()) return Failf("driver {} must be resolved by the host", base::Quote(doc.Driver));
    proc::Command cmd{.argv = doc.Argument(prompt), .dir = folder, .max_output = kMaxAnswerOutput};
    // The prompt arriving here is already wrapped, so the argument and standard input both carry
    // the instructions.
    if (doc.Stdin) cmd.stdin_data = prompt;
    auto out = proc::Run(ctx, cmd);
    if (!out) return Fail(out.error());
    // A failed run never yields an answer, even if it printed one. The error text is standard
    // error, else standard output, else the reason the run ended.
    if (out->exit_code != 0 || out->canceled || out->timed_out) {
      std::string said = Trimmed(out->err);
      if (said.empty()) said = Trimmed(out->out);
      if (said.empty()) {
        auto err = ctx.Err();
        said = out->canceled && err ? err->Message() : proc::ExitText(*out);
      }
      return Fail(Error(said));
    }
    return doc.Answer(out->out);
  };
  return Wrap(std::move(run));
}

std::vector<std::string> DirtyPathsOf(std::string_view porcelain) {
  std::vector<std::string> out;
  for (const auto& raw : base::Split(porcelain, "\n")) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Two status letters, a space and one character of path make 4, the shortest entry. This also
    // drops the empty piece after the last line feed.
    if (line.size() < 4) continue;
    const char x = line[0], y = line[1];
    if (x == 'D' || y == 'D') continue;
    std::string_view path = line.substr(3);
    if (x == 'R' || y == 'R' || x == 'C' || y == 'C') {
      // Only renames and copies are cut, so an ordinary file with " -> " in its name stays whole.
      // For "old.go -> moved/new.go" the arrow is at 6 and the path starts at 10.
      if (auto arrow = path.find(" -> "); arrow != std::string_view::npos) path = path.substr(arrow + 4);
    }
    std::string p = gitrun::unquotePath(path);
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace qvl::harness
