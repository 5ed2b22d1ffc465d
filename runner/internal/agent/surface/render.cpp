#include "runner/internal/agent/surface/render.hpp"

#include <iterator>
#include <ostream>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"

namespace qvl::surface {
namespace {

constexpr size_t kDetailColumn = 29;
constexpr size_t kDetailWidth = 49;
constexpr size_t kOneLineMax = 72;

// Writes `text` and reports whether the stream took all of it.
Result<> WriteAll(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return Fail(Error("write error"));
  return Ok();
}

// Calls `emit(word, starts_line)` for each word of `text`, in order, as
// `wrap` lays them out in lines of at most `width` bytes (a word longer than
// that gets a line of its own; a dash never starts a line). Words are views
// of `text`: help pages wrap a few thousand of them on every `qvl help`.
template <typename Emit>
void forEachWord(std::string_view text, size_t width, Emit emit) {
  auto space_at = [text](size_t at, size_t& len) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {  // ASCII is told apart without decoding
      len = 1;
      return b == ' ' || (b >= '\t' && b <= '\r');
    }
    auto [r, n] = base::DecodeRune(text.substr(at));
    len = n;
    return base::IsSpace(r);
  };
  size_t line = 0;  // bytes on the current line
  bool any = false;
  size_t i = 0;
  size_t n = 0;
  while (i < text.size()) {
    if (space_at(i, n)) {
      i += n;
      continue;
    }
    const size_t start = i;
    for (;;) {
      // Printable ASCII is never space: it is stepped over without a call.
      while (i < text.size() && static_cast<unsigned char>(text[i]) - 0x21u < 0x5Fu) ++i;
      if (i >= text.size() || space_at(i, n)) break;
      i += n;
    }
    const std::string_view w = text.substr(start, i - start);
    if (!any) {
      any = true;
      line = w.size();
      emit(w, false);
    } else if (w == "\u2014" || w == "-" || line + 1 + w.size() <= width) {
      line += 1 + w.size();
      emit(w, false);
    } else {
      line = w.size();
      emit(w, true);
    }
  }
}

// One row of the page: the label (`lead` then `label`), then the detail
// from column 29 wrapped at 49 bytes. A label that would leave fewer than
// two blanks before the column stands on a line of its own, so that a
// command and its help never read as one phrase.
void AppendRow(std::string& page, std::string_view lead, std::string_view label, std::string_view detail) {
  page += lead;
  page += label;
  const size_t width = lead.size() + label.size();
  if (width + 2 <= kDetailColumn) {
    page.append(kDetailColumn - width, ' ');
  } else {
    page += '\n';
    page.append(kDetailColumn, ' ');
  }
  // Words that follow each other in the text with one space between
  // them, on one line, go into the page as one piece.
  std::string_view run;
  forEachWord(detail, kDetailWidth, [&](std::string_view w, bool new_line) {
    if (new_line) {
      page += run;
      page += '\n';
      page.append(kDetailColumn, ' ');
    } else if (!run.empty()) {
      if (run.data() + run.size() + 1 == w.data() && run.data()[run.size()] == ' ') {
        run = std::string_view(run.data(), run.size() + 1 + w.size());
        return;
      }
      page += run;
      page += ' ';
    }
    run = w;
  });
  page += run;
  page += '\n';
}

void AppendForms(std::string& page, const Verb& verb) {
  for (const Form& form : verb.Forms) AppendRow(page, "  qvl ", form.Usage, form.Detail);
}

// A single quote inside a shell single-quoted string: close, escaped quote, reopen.
std::string Esc(std::string_view s) { return base::ReplaceAll(s, "'", "'\\''"); }

std::string WithoutDashes(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  return std::string(name);
}

constexpr auto kFlagFields = base::JsonFields(base::Key("name", &Flag::Name), base::Key("summary", &Flag::Summary),
                                              base::OmitEmpty("values", &Flag::Values));
base::Json FlagJSON(const Flag& f) { return base::EncodeFields(f, kFlagFields); }

}  // namespace

std::string ShellList() { return base::Join(std::vector<std::string>(std::begin(kShells), std::end(kShells)), ", "); }

std::vector<std::string> wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines(1);
  forEachWord(text, width, [&](std::string_view w, bool new_line) {
    if (new_line) lines.emplace_back();
    if (!lines.back().empty()) lines.back() += ' ';
    lines.back() += w;
  });
  return lines;
}

std::string oneLine(std::string_view summary) {
  std::string s(summary);
  for (char& c : s) {
    if (c == '\n' || c == ':') c = ' ';
  }
  // Cut by bytes, but never inside a character: a script must stay valid text.
  return base::TrimSpace(base::TruncateBytes(s, kOneLineMax));
}

std::string HelpText(const Registry& reg) {
  std::string page = "this machine:\n";
  page.reserve(32 << 10);  // the whole page is some 20 KB
  for (const Verb& verb : reg.Verbs) AppendForms(page, verb);
  page += "\nin the conversation (bare `qvl`):\n";
  for (const auto& s : reg.Slash) AppendRow(page, "  ", s.Name, s.Summary);
  page += "\n";
  return page;
}

void Help(std::ostream& out, const Registry& reg) { (void)WriteAll(out, HelpText(reg)); }

void VerbHelp(std::ostream& out, const Verb& verb) {
  std::string page = "qvl " + verb.Name + ": " + verb.Summary + "\n\n";
  AppendForms(page, verb);
  if (!verb.Flags.empty()) {
    page += "\n";
    for (const Flag& f : verb.Flags) AppendRow(page, "  ", f.Name, f.Summary);
  }
  (void)WriteAll(out, page);
}

std::string ManifestText(const Registry& reg) {
  base::Json verbs = base::Json::array();
  for (const Verb& v : reg.Verbs) {
    base::Json o = base::Json::object();
    o["name"] = v.Name;
    o["summary"] = v.Summary;
    if (!v.Arg.empty()) o["arg"] = v.Arg;
    if (v.Forms.empty()) {
      o["forms"] = nullptr;
    } else {
      base::Json forms = base::Json::array();
      for (const Form& f : v.Forms) {
        base::Json fo = base::Json::object();
        fo["usage"] = f.Usage;
        fo["detail"] = f.Detail;
        forms.push_back(std::move(fo));
      }
      o["forms"] = std::move(forms);
    }
    if (!v.Flags.empty()) {
      base::Json flags = base::Json::array();
      for (const Flag& f : v.Flags) flags.push_back(FlagJSON(f));
      o["flags"] = std::move(flags);
    }
    verbs.push_back(std::move(o));
  }
  base::Json slash = nullptr;
  if (!reg.Slash.empty()) {
    slash = base::Json::array();
    for (const auto& s : reg.Slash) {
      base::Json o = base::Json::object();
      o["name"] = s.Name;
      o["summary"] = s.Summary;
      slash.push_back(std::move(o));
    }
  }
  base::Json convo = nullptr;
  if (!reg.Convo.empty()) {
    convo = base::Json::array();
    for (const Flag& f : reg.Convo) convo.push_back(FlagJSON(f));
  }
  base::Json doc = base::Json::object();
  doc["verbs"] = std::move(verbs);
  doc["slash"] = std::move(slash);
  doc["conversationFlags"] = std::move(convo);
  return base::Marshal(doc, base::MarshalOptions{.escape_html = true, .indent = 2}) + "\n";
}

Result<> Manifest(std::ostream& out, const Registry& reg) { return WriteAll(out, ManifestText(reg)); }

std::string completionZsh(const Registry& reg) {
  std::string s;
  s += "#compdef qvl quorvel\n";
  s += "# Generated by `qvl completion zsh`. Do not edit: regenerate.\n\n";
  s += "_qvl_verbs() {\n  local -a verbs\n  verbs=(\n";
  for (const Verb& v : reg.Verbs) s += "    '" + Esc(v.Name) + ":" + Esc(oneLine(v.Summary)) + "'\n";
  s += "  )\n  _describe -t verbs 'qvl verb' verbs\n}\n\n";
  s += "_qvl() {\n  local context state line\n  if (( CURRENT == 2 )); then\n";
  s += "    if [[ ${words[2]} == -* ]]; then\n      local -a flags\n      flags=(\n";
  for (const Flag& f : reg.Convo) s += "        '" + Esc(f.Name) + ":" + Esc(oneLine(f.Summary)) + "'\n";
  s += "      )\n      _describe -t flags 'conversation flag' flags\n      return\n    fi\n";
  s += "    _qvl_verbs\n    return\n  fi\n\n";
  s += "  case ${words[2]} in\n";
  for (const Verb& v : reg.Verbs) {
    if (v.Flags.empty() && v.Arg != "path") continue;
    s += "    " + v.Name + ")\n";
    if (!v.Flags.empty()) {
      s += "      local -a vflags\n      vflags=(\n";
      for (const Flag& f : v.Flags) s += "        '" + Esc(f.Name) + ":" + Esc(oneLine(f.Summary)) + "'\n";
      s += "      )\n      _describe -t flags 'flag' vflags\n";
    }
    if (v.Arg == "path") s += "      _files\n";
    s += "      ;;\n";
  }
  s += "  esac\n}\n\ncompdef _qvl qvl\ncompdef _qvl quorvel\n";
  return s;
}

std::string completionBash(const Registry& reg) {
  std::vector<std::string> verbs, convo;
  for (const Verb& v : reg.Verbs) verbs.push_back(v.Name);
  for (const Flag& f : reg.Convo) convo.push_back(f.Name);
  std::string s;
  s += "# Generated by `qvl completion bash`. Do not edit: regenerate.\n";
  s += "_qvl() {\n  local cur prev\n";
  s += "  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "  prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n\n";
  s += "  local verbs=\"" + base::Join(verbs, " ") + "\"\n";
  s += "  local convo=\"" + base::Join(convo, " ") + "\"\n\n";
  s += "  if [[ ${COMP_CWORD} -eq 1 ]]; then\n";
  s += "    if [[ ${cur} == -* ]]; then\n";
  s += "      COMPREPLY=( $(compgen -W \"${convo}\" -- \"${cur}\") )\n";
  s += "    else\n";
  s += "      COMPREPLY=( $(compgen -W \"${verbs}\" -- \"${cur}\") )\n";
  s += "    fi\n    return\n  fi\n\n";
  s += "  case \"${COMP_WORDS[1]}\" in\n";
  for (const Verb& v : reg.Verbs) {
    if (v.Flags.empty() && v.Arg != "path") continue;
    s += "    " + v.Name + ")\n";
    if (!v.Flags.empty()) {
      std::vector<std::string> names;
      for (const Flag& f : v.Flags) names.push_back(f.Name);
      s += "      COMPREPLY=( $(compgen -W \"" + base::Join(names, " ") + "\" -- \"${cur}\") )\n";
    }
    if (v.Arg == "path") s += "      COMPREPLY+=( $(compgen -f -- \"${cur}\") )\n";
    s += "      ;;\n";
  }
  s += "  esac\n}\n\ncomplete -F _qvl qvl\ncomplete -F _qvl quorvel\n";
  return s;
}

std::string completionFish(const Registry& reg) {
  std::string s = "# Generated by `qvl completion fish`. Do not edit: regenerate.\n";
  for (const std::string_view cmd : {std::string_view("qvl"), std::string_view("quorvel")}) {
    const std::string c(cmd);
    for (const Verb& v : reg.Verbs) {
      s += "complete -c " + c + " -n '__fish_use_subcommand' -a '" + v.Name + "' -d '" + Esc(oneLine(v.Summary)) +
           "'\n";
      for (const Flag& f : v.Flags) {
        s += "complete -c " + c + " -n '__fish_seen_subcommand_from " + v.Name + "' -l '" + WithoutDashes(f.Name) +
             "' -d '" + Esc(oneLine(f.Summary)) + "'\n";
      }
    }
    for (const Flag& f : reg.Convo) {
      s += "complete -c " + c + " -n 'not __fish_use_subcommand' -l '" + WithoutDashes(f.Name) + "' -d '" +
           Esc(oneLine(f.Summary)) + "'\n";
    }
  }
  return s;
}

Result<std::string> CompletionScript(const Registry& reg, std::string_view shell) {
  const std::string name = base::ToLower(base::TrimSpace(shell));
  if (name == "zsh") return completionZsh(reg);
  if (name == "bash") return completionBash(reg);
  if (name == "fish") return completionFish(reg);
  return Fail(Errorf("no completion for {} \u2014 qvl completion takes {}", base::Quote(shell), ShellList()));
}

Result<> Completion(std::ostream& out, const Registry& reg, std::string_view shell) {
  auto script = CompletionScript(reg, shell);
  if (!script) return Fail(script.error());
  return WriteAll(out, *script);
}

}  // namespace qvl::surface
