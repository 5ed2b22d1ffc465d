/*
 * Finds out what the machine can carry and which models its local server has, then prints both
 * with a suggestion. RunModelsCLI reads the flags and hands them to Report, which fills one
 * ModelsReport: hardware first, then the server's tags, then the suggestion drawn from the two.
 * ToJSON or TextLines turns that record into output. A server that does not answer is not a
 * failure of the command: its error travels in ServerError and the exit code stays 0.
 */
#include "runner/internal/models/localai/report.hpp"

#include <ostream>

#include <fmt/format.h>

#include "platform/base/context.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/net/client.hpp"
#include "platform/term/term.hpp"

namespace qvl::localai {
namespace {

using base::Json;

constexpr auto kTagsLimit = std::chrono::seconds(3);
// 8 << 20 is 8388608 bytes (8 MiB), the cap LocalTags sets on the answer's body.
constexpr size_t kTagsBody = size_t{8} << 20;

struct TagEntry {
  std::string Name;
};

Result<> FromJSON(const Json& v, TagEntry& t) {
  base::ObjectMapper m(v, "tag");
  m.Map("name", t.Name);
  return m.Done();
}

struct TagList {
  std::vector<TagEntry> Models;
};

Result<> FromJSON(const Json& v, TagList& l) {
  base::ObjectMapper m(v, "tags");
  m.Map("models", l.Models);
  return m.Done();
}

// Go's %g: the shortest form that reads back.
std::string G(double v) { return base::FormatFloat(v, 'g', -1); }

// Words for the accelerator, by what is known of it. Kind "none" with an empty name or "CPU only"
// gives "no accelerator". With 24 GB known, the line says "24 GB unified memory" for kind "apple"
// and "24 GB VRAM" for other kinds. At 0 GB or less it names the source of the finding instead of
// a size.
std::string AccelWords(const Accel& a) {
  if (a.Kind == "none") return a.Name.empty() || a.Name == "CPU only" ? std::string("no accelerator") : a.Name;
  if (a.MemoryGb > 0) {
    if (a.Kind == "apple") return fmt::format("{}, {} GB unified memory, {}", a.Name, G(a.MemoryGb), a.API);
    return fmt::format("{}, {} GB VRAM, {}", a.Name, G(a.MemoryGb), a.API);
  }
  return fmt::format("{}, memory unknown ({})", a.Name, a.Source);
}

std::string Usage() {
  return "qvl machine models [--load max] [--base http://host:11434] [--json]\n"
         "  what this machine is, how much it can carry and which local models it should\n"
         "  run\n";
}

}  // namespace

std::string ServerAddress(std::string_view server) {
  std::string s = base::TrimSpace(server);
  while (!s.empty() && s.back() == '/') s.pop_back();
  s = std::string(base::TrimSuffix(s, "/v1"));
  if (s.empty()) return std::string(kDefaultServer);
  return s;
}

Result<std::vector<std::string>> LocalTags(std::string_view server) {
  const std::string address = ServerAddress(server);
  net::Client client;
  net::ClientRequest req;
  req.url = address + "/api/tags";
  req.timeout = kTagsLimit;
  req.max_body = kTagsBody;
  auto resp = client.Do(Context::Background(), req);
  if (!resp) return Fail(resp.error());
  // Any status but 200 is an error here, before the body is parsed as a tag list.
  if (resp->status != 200) return Fail(Error(fmt::format("{} answered HTTP {}", address, resp->status)));
  auto list = base::UnmarshalAs<TagList>(resp->body);
  if (!list) return Fail(list.error());
  std::vector<std::string> names;
  for (const TagEntry& t : list->Models) names.push_back(t.Name);
  return names;
}

ModelsReport Report(std::string_view load, std::string_view server) {
  ModelsReport r;
  // The load mode comes from the flag alone: the settings lookup answers
  // QVL_LOAD with the flag's value and nothing else.
  const std::string flag(load);
  // The lambda holds its own copy of the flag, not the caller's view. An empty flag is answered as
  // unset, not as an empty value.
  Getenv settings = [flag](std::string_view name) -> std::optional<std::string> {
    if (name == "QVL_LOAD" && !flag.empty()) return flag;
    return std::nullopt;
  };
  r.Hardware = ReadHardware(RunningPlatform(), nullptr, settings);
  // Success fills Models and Server, failure fills ServerError alone. ServerAddress gets the same
  // input as LocalTags, so the address reported is the one that was asked.
  if (auto tags = LocalTags(server)) {
    r.Models = std::move(*tags);
    r.Server = ServerAddress(server);
  } else {
    r.ServerError = tags.error().Message();
  }
  // Has to follow both readings above. When the server failed, the suggestion is made with an
  // empty model list.
  r.Suggest = Suggest(r.Hardware, r.Models);
  return r;
}

Json ToJSON(const ModelsReport& r) {
  Json j{{"hardware", ToJSON(r.Hardware)}, {"suggest", ToJSON(r.Suggest)}};
  if (!r.Server.empty()) j.as_object().emplace_back("server", r.Server);
  // "models" is present even with no tags, then as an empty array, while "server" and
  // "serverError" are left out when empty.
  j.as_object().emplace_back("models", Json(r.Models.empty() ? Json::array() : Json(r.Models)));
  if (!r.ServerError.empty()) j.as_object().emplace_back("serverError", r.ServerError);
  return j;
}

std::vector<std::string> TextLines(const ModelsReport& r) {
  const Hardware& h = r.Hardware;
  // 11 is the width of the label column ("machine" and 4 spaces, "budget" and 5), so lines without
  // a label line up with the values above.
  const std::string pad(11, ' ');
  std::vector<std::string> lines;
  lines.push_back(fmt::format("machine    {}, {} cores, {} GB RAM, {}", h.Platform, h.CPUCores, G(h.RAMGb),
                              AccelWords(h.Accel)));
  lines.push_back(fmt::format("budget     {} GB of weights, load {}", G(h.BudgetGb), h.Load));
  lines.push_back(pad + h.Reason);
  lines.push_back(fmt::format("class      {}", r.Suggest.Class));
  lines.push_back(pad + r.Suggest.Note);
  // Holds pointers into r, so the picks are not copied; the order here is the order of the rows.
  for (const auto& [role, pick] : {std::pair<std::string_view, const ModelPick*>{"heavy", &r.Suggest.Heavy},
                                   std::pair<std::string_view, const ModelPick*>{"light", &r.Suggest.Light}}) {
    lines.push_back(fmt::format("  {} {} {} GB  {}", base::PadRight(role, 8), base::PadRight(pick->Tag, 30),
                                base::PadLeft(G(pick->WeightsGb), 4), pick->Present ? "ready" : "NOT on this machine"));
    if (!pick->Install.empty()) lines.push_back(pad + "fix: " + pick->Install);
  }
  if (!r.ServerError.empty()) {
    lines.push_back("server     no local model server answered: " + r.ServerError);
  } else {
    lines.push_back(fmt::format("server     {}, {} models", r.Server, r.Models.size()));
  }
  // The accelerator's name is what the system's tools printed and the
  // server's failure quotes its answer: the lines reach the terminal with
  // their controls made visible.
  for (std::string& line : lines) line = term::Visible(line);
  return lines;
}

int RunModelsCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool json = false;
  std::string load, base;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out << Usage();
      return 0;
    }
    if (a == "--json") {
      json = true;
    } else if (a == "--load" || a == "--base") {
      // Stepping i past the value keeps it from being read as a flag in the next round. A repeated
      // flag keeps its last value.
      if (i + 1 < args.size()) (a == "--load" ? load : base) = args[++i];
    } else {
      err << fmt::format("unknown flag {}\n", base::Quote(a));
      return 2;
    }
  }
  // Checked before Report, so a wrong mode ends with 2 before any hardware reading or request.
  // Empty means the mode was not given.
  if (!load.empty() && load != "balanced" && load != "max") {
    err << fmt::format("--load must be {} or {}\n", "balanced", "max");
    return 2;
  }
  const ModelsReport r = Report(load, base);
  if (json) {
    auto text = base::MarshalChecked(ToJSON(r), base::MarshalOptions{.escape_html = true, .indent = 2});
    if (!text) {
      err << text.error().Message() << "\n";
      return 1;
    }
    out << *text << "\n";
    // Without the flush, a write error could still sit in the buffer when the stream's state is
    // tested below.
    out.flush();
    if (!out) {
      err << "write error\n";
      return 1;
    }
    return 0;
  }
  for (const std::string& line : TextLines(r)) out << line << "\n";
  return 0;
}

}  // namespace qvl::localai
