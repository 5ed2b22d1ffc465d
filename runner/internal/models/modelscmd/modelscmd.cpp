/*
 * Turns the words after `qvl models` into requests to the runner and words the answers as text or
 * JSON. RunWith reads the flags, fills in the dependencies the caller left unset and hands over to
 * list, install or simple, which return the exit code. A listing falls back to the manifests on
 * disk when the runner is silent; the other forms report the error and return 1. Text that comes
 * from the runner goes through term::Visible before it is printed as text, while the command's own
 * control sequences are written outside it, since they would otherwise show up as characters.
 */
#include "runner/internal/models/modelscmd/modelscmd.hpp"

#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "platform/base/answer.hpp"
#include "platform/base/files.hpp"
#include "platform/base/help.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/models/localmodels/localmodels.hpp"
#include "runner/internal/models/modelstore/modelstore.hpp"

namespace qvl::modelscmd {

namespace {

using base::Json;
using namespace std::chrono_literals;

// The host of the model repositories the absent models come from.
constexpr std::string_view kHubHost = "huggingface.co";

// The flags may stand anywhere among the words. What is not a flag or a flag's value lands in pos,
// where pos[0] is the form and pos[1] the model id.
struct Args {
  bool yes = false;
  bool json = false;
  bool watch = false;
  std::string kind;
  std::string base;
  std::vector<std::string> pos;
};

void printJSON(std::ostream& out, const Json& v) { out << base::MarshalIndent(v) << "\n"; }

// Trims before it cuts, so a leading line break does not yield an empty result. Without a line
// break find gives npos and substr keeps everything: "bad\nsecond\nthird" becomes "bad", and "bad"
// stays "bad".
std::string firstLine(std::string_view s) {
  std::string t = base::TrimSpace(s);
  return t.substr(0, t.find('\n'));
}

std::string human(const Json& n) { return localmodels::Human(n.as_int()); }

std::string clock(int64_t ms, std::string_view layout) {
  return base::FormatLocal(base::Time::FromUnixMilli(ms), layout);
}

// Words the last column of a table row from the fields that belong to the model's state. A state
// it does not know, or one whose run or job object is absent, gives an empty detail, so the row
// itself is still printed.
std::string detail(const Json& m) {
  const std::string state = m["state"].as_string();
  if (state == "absent") {
    return human(m["size"]) + " from " + std::string(kHubHost) + "/" + m["repo"].as_string() + "; " +
           m["note"].as_string();
  }
  if (state == "failed") {
    // An error from starting the engine wins over an error from the download job, and only the
    // former gets the "did not start" prefix. Either is cut to its first line to keep the table at
    // one line per model.
    if (m["run"].is_object() && !m["run"]["error"].as_string().empty()) {
      return "did not start: " + firstLine(m["run"]["error"].as_string());
    }
    if (m["job"].is_object() && !m["job"]["error"].as_string().empty()) return firstLine(m["job"]["error"].as_string());
    return "";
  }
  if (state == "running") {
    const Json& run = m["run"];
    if (!run.is_object()) return "";
    std::string at = run["endpoint"].as_string();
    // An engine without an endpoint is named by its process id instead, as in "pid 4242".
    if (at.empty()) at = fmt::format("pid {}", run["pid"].as_int());
    return fmt::format("{} at {} since {}", run["engine"].as_string(), at, clock(run["since"].as_int(), "15:04"));
  }
  if (state == "installed") {
    std::string d = human(m["size"]) + " at " + m["path"].as_string();
    if (m["legacy"].as_bool()) d += " (older install)";
    const Json& e = m["engine"];
    // The engine is mentioned only when the model names one and it is not present, since only then
    // would a run fail for lack of it.
    if (!e["name"].as_string().empty() && !e["present"].as_bool()) d += "; engine " + e["name"].as_string() + " absent";
    return d;
  }
  if (state == "downloading") {
    const Json& job = m["job"];
    if (!job.is_object()) return "";
    return fmt::format("{} {}% {}/{} · {}", job["status"].as_string(), job["percent"].as_int(), human(job["completed"]),
                       human(job["total"]), job["what"].as_string());
  }
  return "";
}

// The header goes through this same padding, which keeps it aligned with the rows: with the kind
// padded to 7 plus a space, MODEL starts at offset 8, and with 28 more plus a space, STATE starts
// at offset 37.
std::string row(std::string_view kind, std::string_view id, std::string_view state, std::string_view detail) {
  return base::PadRight(kind, 7) + " " + base::PadRight(id, 28) + " " + base::PadRight(state, 12) + " " +
         std::string(detail) + "\n";
}

// The disk view: the manifests installed in the models folder.
Json diskView(const std::string& folder) {
  localmodels::Status s;
  s.dir = folder;
  for (auto& m : modelstore::Store(folder).List()) {
    // Only the manifest and the state are filled in. What the disk cannot tell, such as a running
    // engine, keeps its default value.
    localmodels::ModelState st;
    st.manifest = std::move(m);
    st.state = "installed";
    s.models.push_back(std::move(st));
  }
  return localmodels::ToJSON(s);
}

// Prints the models once, or every two seconds under --watch. Returns 0 after a listing, the disk
// view included, and 1 when the runner answers with an error or a watch can no longer write.
int list(const runnerdoor::Door& door, const Args& a, const Deps& deps, std::ostream& out, std::ostream& err) {
  while (true) {
    Json view;
    auto r = door.GetJSON(Context::Background(), "/models", &view);
    // Only silence leads to the disk view. A runner that answers with a refusal is there, so its
    // message is shown and the command fails.
    if (!r && !Is(r.error(), runnerdoor::ErrSilent)) {
      err << term::Visible(r.error().Message()) << "\n";
      return 1;
    }
    // The disk view ends the command, under --watch too: a watch whose runner goes silent prints
    // this view once and returns 0.
    if (!r) {
      const std::string home = deps.home();
      const std::string folder = homedir::Dir(home, "models");
      const Json disk = diskView(folder);
      if (a.json) {
        printJSON(out, disk);
      } else {
        out << term::Visible(r.error().Message() + "; this is the disk view of " + folder + "\n" + Table(disk));
      }
      return 0;
    }
    if (a.json) {
      printJSON(out, view);
    } else {
      // Moves the cursor to the top left and clears the screen, so each round replaces the last.
      // JSON output is not cleared; its documents follow one another.
      if (a.watch) out << "\x1b[H\x1b[2J";
      // The runner's words carry what model hubs and engines said.
      out << term::Visible(Table(view));
    }
    // Pushes the buffered text out now, so that a failed write is already recorded in the stream
    // when it is tested below.
    out.flush();
    if (!a.watch) return 0;
    // A watch whose output no longer goes anywhere (standard output full,
    // closed, or its reader gone) would otherwise poll the runner for ever;
    // the program names the failure.
    if (!out) return 1;
    deps.sleep(2s);
  }
}

// Percent-encodes a value for use in a query. Bytes other than letters, digits and - _ . ~ are
// replaced one by one, so "owner/repo:file" becomes "owner%2Frepo%3Afile" and cannot be taken for
// a separator such as & or =.
std::string escapeQuery(std::string_view s) {
  std::string out;
  // The bytes are read as unsigned because std::isalnum is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string progress(const Json& job) {
  std::string t = job["id"].as_string() + ": " + job["status"].as_string();
  // Percent and sizes are left out until the total is known, so a job that is just starting shows
  // its status alone.
  if (job["total"].as_int() >= 1) {
    t += fmt::format(" {}% ({} of {})", job["percent"].as_int(), human(job["completed"]), human(job["total"]));
  }
  if (!job["what"].as_string().empty()) t += " · " + job["what"].as_string();
  if (job["resumed"].as_bool()) t += " · resumed";
  return t;
}

// Asks the runner for a plan, puts the question if there is something to fetch, posts the job and
// then polls GET /models until that job is done. Returns 0 on success and also when the user
// declines, 1 on a refusal or a failed job.
int install(const runnerdoor::Door& door, const Args& a, const std::string& id, const Deps& deps, std::istream& in,
            std::ostream& out, std::ostream& err) {
  std::string path = "/models/plan?id=" + escapeQuery(id);
  if (!a.kind.empty()) path += "&kind=" + escapeQuery(a.kind);
  Json plan;
  if (auto r = door.GetJSON(Context::Background(), path, &plan); !r) {
    err << term::Visible(r.error().Message()) << "\n";
    return 1;
  }
  if (!a.yes) {
    out << term::Visible(plan["effect"].as_string()) << "\n";
    // A plan with no bytes and no engine to fetch goes ahead without a question. With --yes
    // neither the effect nor the question is printed.
    if (plan["bytes"].as_int() > 0 || !plan["engine"].as_string().empty()) {
      out << "continue? [y/N] " << std::flush;
      // An empty input counts as no; so does a line that never ends.
      const std::string answer = base::ReadAnswer(in).Word();
      // Declining is a normal end with exit code 0; nothing has been posted at this point.
      if (answer != "y" && answer != "yes") {
        out << "nothing downloaded\n";
        return 0;
      }
    }
  }
  Json job;
  // Confirm is true on each path that gets here: the user agreed, passed --yes, or had nothing to
  // be asked about. Kind and base are sent as empty strings when not given.
  const Json body{{"id", id}, {"kind", a.kind}, {"base", a.base}, {"confirm", true}};
  if (auto r = door.PostJSON(Context::Background(), "/models/install", body, &job); !r) {
    err << term::Visible(r.error().Message()) << "\n";
    return 1;
  }
  // Polling matches the id the runner gave the job, not the words the user typed.
  const std::string job_id = job["id"].as_string();
  std::string shown;
  while (true) {
    Json view;
    if (auto r = door.GetJSON(Context::Background(), "/models", &view); !r) {
      // The progress line has no line break yet, so one is written first to keep the error off
      // that line.
      if (!a.json && !shown.empty()) out << "\n";
      err << term::Visible(r.error().Message()) << "\n";
      return 1;
    }
    const Json* found = nullptr;
    for (const Json& j : view["jobs"].as_array()) {
      // The pointer leads into view, which lives for this round only; if an id appears twice the
      // last entry counts.
      if (j["id"].as_string() == job_id) found = &j;
    }
    // The job may not be listed yet right after the post, so this is a reason to ask again, not a
    // failure.
    if (found == nullptr) {
      deps.sleep(500ms);
      continue;
    }
    const Json cur = *found;
    if (const std::string text = progress(cur); !a.json && text != shown) {
      // The carriage return and the clear-to-end sequence redraw the same line, so a shorter text
      // leaves no remains of a longer one. Unchanged text is not written again.
      out << "\r\x1b[K" << term::Visible(text) << std::flush;
      shown = text;
    }
    if (!cur["done"].as_bool()) {
      deps.sleep(1s);
      continue;
    }
    if (!a.json) out << "\n";
    // A job that ended with an error is also done, so this test comes before the success output.
    // With --json the job goes to standard output, error field included, and the exit code is
    // still 1.
    if (!cur["error"].as_string().empty()) {
      if (a.json) {
        printJSON(out, cur);
      } else {
        err << term::Visible(cur["error"].as_string()) << "\n";
      }
      return 1;
    }
    if (a.json) {
      printJSON(out, cur);
      return 0;
    }
    for (const Json& m : view["models"].as_array()) {
      // A model without a path has no file to report. If no entry fits, the "installed" line is
      // left out and the next step is still printed.
      if (m["id"].as_string() != job_id || m["path"].as_string().empty()) continue;
      const std::string sha = m["sha256"].as_string();
      // The file is named by the hub it came from.
      out << term::Visible(fmt::format("installed {} ({}, sha256 {}, verified against the {})\n",
                                       base::Base(m["path"].as_string()), human(m["size"]),
                                       sha.substr(0, std::min<size_t>(12, sha.size())), m["verified"].as_string()));
      break;
    }
    out << "next: qvl models run " << id << "\n";
    return 0;
  }
}

// Sends one POST with the id and words the answer by route. An empty id is passed on as it is;
// RunWith lets that happen only for stop, where it means all engines.
int simple(const runnerdoor::Door& door, const Args& a, std::string_view route, const std::string& id,
           std::ostream& out, std::ostream& err) {
  Json answer;
  if (auto r = door.PostJSON(Context::Background(), route, Json{{"id", id}}, &answer); !r) {
    err << term::Visible(r.error().Message()) << "\n";
    return 1;
  }
  if (a.json) {
    printJSON(out, answer);
    return 0;
  }
  if (route == "/models/run") {
    const Json& ep = answer["endpoint"];
    // An endpoint that is absent, not a string or empty counts as none; the process id is then
    // shown and the proxy line is skipped.
    const bool has_ep = ep.is_string() && !ep.as_string().empty();
    const std::string at = has_ep ? ep.as_string() : fmt::format("pid {}", answer["pid"].as_int());
    out << term::Visible(fmt::format("{} running: {} at {}\n", id, answer["engine"].as_string(), at));
    if (has_ep) out << fmt::format("the runner proxies it at {}/models/llm/v1 (OpenAI Chat Completions)\n", door.Base);
  } else if (route == "/models/stop") {
    out << (answer["stopped"].as_bool() ? "stopped\n" : "nothing was running\n");
  } else {
    const Json& removed = answer["removed"];
    // The runner may answer with something other than a string here, which is then printed as
    // compact JSON.
    out << "removed " << term::Visible(removed.is_string() ? removed.as_string() : base::Marshal(removed)) << "\n";
  }
  return 0;
}

}  // namespace

// Printed to standard output with exit code 0 when help is asked for, and to standard error with
// code 2 after an unknown form.
std::string Usage() {
  return base::HelpRows(
             {
                 {"qvl models", "what is here, what runs, what the engines and the hub link say"},
                 {"qvl models install <id>",
                  "download a model (and its engine if absent) into ~/.qvl/models; resumes after a drop"},
                 {"qvl models run <id>", "start its engine and print the address or the reason it did not start"},
                 {"qvl models stop [id]", "stop one engine, or all"},
                 {"qvl models remove <id>", "delete the files"},
             },
             {.indent = 0, .column = 32}) +
         base::HelpParagraph("<id> is a catalog id (whisper-tiny) or owner/repo:file from Hugging Face", 2, 2) +
         base::HelpParagraph(
             "--kind llm|speech|embed for a hub file whose purpose the name does not tell; --yes skips the "
             "question; --json for a script; --watch keeps the list live",
             2, 2);
}

// Serves both the runner's answer and the disk view, which lacks several sections. The ollama and
// recall lines are skipped when their object is absent, whereas the compute and hub lines are
// always printed and then show zeros and an empty state.
std::string Table(const Json& v) {
  std::string out = "models in " + v["dir"].as_string() + "\n";
  out += row("KIND", "MODEL", "STATE", "DETAIL");
  for (const Json& m : v["models"].as_array()) {
    out += row(m["kind"].as_string(), m["id"].as_string(), m["state"].as_string(), detail(m));
  }
  out += "\n";
  const Json& engines = v["engines"];
  // The fixed list sets the order of the rows, whatever the order in the answer; an engine without
  // an entry gets no row.
  for (const char* name : {"llama-server", "qvl-voice", "qvl-embed"}) {
    const Json* e = engines.find(name);
    if (e == nullptr) continue;
    if ((*e)["present"].as_bool()) {
      out += "engine  " + base::PadRight(name, 14) + " present (" + (*e)["source"].as_string() + ") " +
             (*e)["bin"].as_string() + "\n";
    } else {
      out += "engine  " + base::PadRight(name, 14) + " absent: " + (*e)["install"].as_string() + "\n";
    }
  }
  if (const Json* o = v.find("ollama"); o != nullptr && o->is_object()) {
    out += "ollama  " + (*o)["situation"].as_string();
    const std::string kind = (*o)["endpointKind"].as_string();
    // Without an endpoint, told by an empty kind or "none", only the situation is printed.
    if (!kind.empty() && kind != "none") {
      out += fmt::format(" at {} ({}), {} models", (*o)["endpoint"].as_string(), kind, (*o)["models"].size());
    }
    out += "\n";
  }
  if (const Json* r = v.find("recall"); r != nullptr && r->is_object()) {
    std::string text = (*r)["vectorReady"].as_bool() ? "vectors on (" + (*r)["model"].as_string() + ")" : "lexical only";
    if ((*r)["indexing"].as_bool()) text += ", indexing";
    out += "recall  " + text + "\n";
  }
  const Json& c = v["compute"];
  out += fmt::format("compute {} of {} slots busy, {} queued\n", c["active"].as_int(), c["limit"].as_int(),
                     c["queued"].as_int());
  const Json& relay = v["relay"];
  std::string hub = relay["state"].as_string();
  // A zero time means there is none to show, and a single attempt is not worth a note.
  if (relay["since"].as_int() > 0) hub += " since " + clock(relay["since"].as_int(), "02.01 15:04");
  if (relay["attempts"].as_int() > 1) hub += fmt::format(" ({} attempts)", relay["attempts"].as_int());
  if (!relay["detail"].as_string().empty()) hub += ": " + relay["detail"].as_string();
  out += "hub     " + hub + "\n";
  return out;
}

int RunWith(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
            Deps deps) {
  Args a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    // Help wins as soon as it is reached, even after a form such as list, and before the runner is
    // looked up.
    if (w == "-h" || w == "--help") {
      out << Usage();
      return 0;
    }
    if (w == "-y" || w == "--yes") {
      a.yes = true;
    } else if (w == "--json") {
      a.json = true;
    } else if (w == "--watch") {
      a.watch = true;
    } else if (w == "--kind" || w == "--base") {
      // The increment steps over the value so that it does not become a positional word: in
      // "install x --kind llm" the flag is at index 2 and takes index 3.
      if (i + 1 < args.size()) (w == "--kind" ? a.kind : a.base) = args[++i];
    } else {
      a.pos.push_back(w);
    }
  }
  // Only what the caller left empty is filled in, which lets a test replace the runner, the home
  // folder and the pause.
  if (!deps.door) deps.door = runnerdoor::Discover;
  if (!deps.home) {
    deps.home = [] {
      auto h = base::UserHomeDir();
      return h ? *h : std::string();
    };
  }
  if (!deps.sleep) deps.sleep = [](base::Duration d) { std::this_thread::sleep_for(d); };
  // No form at all means the listing. The missing-id checks below return 2 before a route is
  // asked.
  const std::string form = a.pos.empty() ? "" : a.pos[0];
  const std::string id = a.pos.size() > 1 ? a.pos[1] : "";
  const runnerdoor::Door door = deps.door();
  if (form.empty() || form == "ls" || form == "list") return list(door, a, deps, out, err);
  if (form == "install" || form == "add" || form == "pull") {
    if (id.empty()) {
      err << "which one? `qvl models` lists the catalog; `qvl models install whisper-tiny`\n";
      return 2;
    }
    return install(door, a, id, deps, in, out, err);
  }
  if (form == "run" || form == "start") {
    if (id.empty()) {
      err << "which one? `qvl models run qwen2.5-0.5b`\n";
      return 2;
    }
    return simple(door, a, "/models/run", id, out, err);
  }
  // Stop is the one form besides the listing that needs no id.
  if (form == "stop") return simple(door, a, "/models/stop", id, out, err);
  if (form == "remove" || form == "delete" || form == "rm") {
    if (id.empty()) {
      err << "which one? `qvl models remove whisper-tiny`\n";
      return 2;
    }
    return simple(door, a, "/models/remove", id, out, err);
  }
  err << "unknown form " << base::Quote(form) << "\n" << Usage();
  return 2;
}

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  return RunWith(args, in, out, err, Deps{});
}

}  // namespace qvl::modelscmd
