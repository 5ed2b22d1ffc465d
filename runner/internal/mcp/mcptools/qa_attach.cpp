// Handing a QA proof to the task it closes: a board card (its frames go up
// as cloud media and the card links them), a feedback note (the owner's
// reply) or a work hand-in; and `qvl qa attach`, the same from a shell.

#include <ostream>
#include <utility>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/mcp/mcptools/qa_tools.hpp"

namespace qvl::mcptools {

using base::Json;
using mcplocal::Answer;
using mcplocal::Failed;

// Shown in two places: the schema text of the `to` argument and the refusal of an unknown target.
const std::string_view kAttachTargets =
    "to: card:<KEY or id> (card links), feedback:<note id> (owner's reply), work (hand-in via work_submit)";

namespace {

constexpr std::string_view kUsage =
    "qvl qa attach <proofId|latest> <to> [--note \"<one line>\"] [--json]\n"
    "  attach a QA proof to the task it closes, same as the qa_attach tool of the\n"
    "  local door. to: card:<KEY> (frames go to the cloud, the card shows them as\n"
    "  an evidence strip), feedback:<note id>, work.\n";

// Unix time in milliseconds, used for both an attachment's `At` and a card's `updatedAt`.
int64_t nowMs() { return base::Time::Now().UnixMilli(); }

std::string proofLabel(const qarun::Proof& p) { return "QA proof · " + p.Verdict + " · " + p.Title; }
std::string recordingLabel(const qarun::Proof& p) { return "QA recording · " + p.Title; }

// "Login" with "fixed" gives "Login · fixed". Callers check for an empty note first, since the
// separator is added regardless.
std::string withNote(std::string_view title, std::string_view note) {
  return base::TrimSpace(std::string(title) + " · " + std::string(note));
}

Json attachmentJSON(const qarun::Attachment& a) {
  Json o = Json::object();
  o["to"] = a.To;
  o["ref"] = a.Ref;
  o["at"] = a.At;
  return o;
}

std::string answerText(const Json& v) { return base::Marshal(v); }

// Appends a link unless one of the same kind and ref is there already.
void addLink(Json& links, std::string_view kind, std::string_view ref, std::string_view label) {
  // `links` must be an array. Entries that are not objects are passed over and kept. On a match
  // the old link stays with its old label, so attaching one proof twice leaves one link.
  for (const Json& l : links.as_array()) {
    if (!l.is_object()) continue;
    const Json& k = l["kind"];
    const Json& r = l["ref"];
    if (k.is_string() && k.as_string() == kind && r.is_string() && r.as_string() == ref) return;
  }
  links.push_back(Json{{"kind", kind}, {"ref", ref}, {"label", label}});
}

// Sends the proof's frames one by one and returns how many there were; 0 means the proof has none.
// The first failure ends the loop, and frames sent before it stay where they are.
Result<int> uploadMediaSet(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root,
                           const qarun::Proof& p, std::string_view task) {
  auto frames = qarun::MediaFromProof(root, task, p);
  if (!frames) return Fail(frames.error());
  for (const qarun::MediaFrame& f : *frames) {
    const Json body{{"item", qarun::ToJSON(f.Item)},
                    {"image", base::Base64Encode(f.Image)},
                    {"thumb", base::Base64Encode(f.Thumb)}};
    mcplocal::RunnerReply r = rc.Do(ctx, "POST", "/media/put", &body);
    if (!r.Err) continue;
    // The status is recognised by its exact text. A 404 on this route is answered with advice to
    // update, naming the proof id so the same attach can be run again later.
    if (r.Err->Message() == "404 Not Found") {
      return Failf("the Quorvel runner on this machine has no /media/put door yet (older build): update Quorvel, the "
                   "proof folder is saved and can be attached later with `qvl qa attach {} card:<KEY>`",
                   p.ID);
    }
    return Failf("frame {} ({}): {}", f.Item.Origin.Step, f.Item.Name, r.Err->Message());
  }
  return static_cast<int>(frames->size());
}

// Reads the card, uploads the frames, adds the links and writes the card back, in that order. A
// failed upload therefore returns before the PUT, and the card does not point to media that never
// arrived.
Result<qarun::Attachment> attachToCard(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root,
                                       const qarun::Proof& p, std::string_view reference) {
  const std::string ref = base::TrimSpace(reference);
  if (ref.empty()) return Failf("card needs a key (QVL-42) or an id: attach_to card:<ref>");
  const bool key = isTaskKey(ref);
  // "qvl-42" looks like a key and is asked for as key=QVL-42; other text is sent as an id with its
  // case kept.
  const std::string query = key ? "key=" + mcplocal::QueryEscape(base::ToUpper(ref)) : "id=" + mcplocal::QueryEscape(ref);
  mcplocal::RunnerReply got = rc.Do(ctx, "GET", "/board/card?" + query, nullptr);
  if (got.Err) return Failf("card {}: {}", ref, oldRunner(*got.Err).Message());
  const Json* found = std::as_const(got.Body).find("card");
  if (found == nullptr || !found->is_object()) return Failf("card {}: the cloud answered without a card", ref);
  // The whole card is copied and later sent back whole, so fields this code does not know survive
  // the update.
  Json card = *found;
  // The card's own key comes first, then the reference if it had the form of a key. A card found
  // by id and without a key leaves `task` empty.
  std::string task;
  if (const Json& k = card["key"]; k.is_string() && !k.as_string().empty()) {
    task = k.as_string();
  } else if (key) {
    task = base::ToUpper(ref);
  }
  auto n = uploadMediaSet(ctx, rc, root, p, task);
  if (!n) return Failf("card {}: {}", ref, n.error().Message());
  card = linkedCard(std::move(card), p, *n, nowMs());
  const Json body{{"card", card}};
  mcplocal::RunnerReply put = rc.Do(ctx, "PUT", "/board/card", &body);
  if (put.Err) return Failf("card {}: {}", ref, put.Err->Message());
  qarun::Attachment a;
  // `To` keeps the reference as typed and `Ref` what the card calls itself: "card:qvl-42" goes
  // with "QVL-42". A card without a key is recorded by its id.
  a.To = "card:" + ref;
  if (const Json& k = card["key"]; k.is_string() && !k.as_string().empty()) {
    a.Ref = k.as_string();
  } else if (const Json& id = card["id"]; id.is_string()) {
    a.Ref = id.as_string();
  }
  return a;
}

Result<qarun::Attachment> attachToFeedback(const Context& ctx, const mcplocal::runnerClient& rc,
                                           const qarun::Proof& p, std::string_view note_id) {
  const std::string id = base::TrimSpace(note_id);
  if (id.empty()) return Failf("feedback needs the note id: attach_to feedback:<id>");
  // A dot segment would send the reply to another route of the runner.
  if (id == "." || id == "..") return Failf("feedback {} is not a note id: attach_to feedback:<id>", base::Quote(id));
  // The recording line is added when there is a URL; the verdict, summary and replay page are sent
  // either way.
  std::string reply = proofLabel(p) + "\n" + p.Summary() + "\nReplay page: " + p.Link.App;
  if (!p.VideoURL.empty()) reply += "\nRecording: " + p.VideoURL;
  const Json body{{"reply", reply}};
  mcplocal::RunnerReply r = rc.Do(ctx, "PATCH", "/feedback/notes/" + mcplocal::PathEscape(id), &body);
  if (r.Err) return Failf("feedback {}: {}", id, r.Err->Message());
  // `At` stays 0 here and in attachToWork; attachProof sets the time once the target has accepted.
  return qarun::Attachment{.To = "feedback:" + id, .Ref = id, .At = 0};
}

std::string reportText(const qarun::Proof& p) {
  std::string out = "# " + proofLabel(p) + "\n\n" + p.Summary() + "\n\n";
  out += "Replay page (on the machine that ran it): " + p.Link.App + "\n";
  out += "Replay: `" + p.Command + "`\n\n";
  for (const qarun::ProofStep& s : p.Steps) {
    // Any status other than failed or skipped gets the tick. A failed step 2 "open cart" with the
    // error "timeout" reads "✗ 2. open cart (timeout)".
    const char* mark = s.Status == "failed" ? "✗" : s.Status == "skipped" ? "~" : "✓";
    out += std::string(mark) + " " + std::to_string(s.N) + ". " + s.Label;
    if (!s.Error.empty()) out += " (" + s.Error + ")";
    out += "\n";
  }
  return out;
}

Result<qarun::Attachment> attachToWork(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root,
                                       const qarun::Proof& p) {
  // The environment variable wins over the folder name. Otherwise trailing slashes are cut and the
  // last part is used: "/src/shop/" gives "shop". The size test keeps a bare "/" from becoming
  // empty.
  std::string project = base::TrimSpace(proc::Getenv("QUORVEL_PROJECT"));
  if (project.empty()) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    project = base::Base(r);
  }
  Json evidence = Json::array();
  evidence.push_back(Json{{"kind", "report"}, {"text", reportText(p)}, {"label", proofLabel(p)}});
  if (base::HasPrefix(p.VideoURL, "https://")) {
    evidence.push_back(Json{{"kind", "recording"}, {"url", p.VideoURL}, {"label", recordingLabel(p)}});
  }
  Json body = Json::object();
  body["title"] = proofLabel(p);
  body["summary"] = p.Summary() + "\n\nProof folder: " + p.Dir;
  body["project"] = project;
  body["evidence"] = std::move(evidence);
  body["agent"] = "claude-code";
  mcplocal::RunnerReply r = rc.Do(ctx, "POST", "/work/submit", &body);
  if (r.Err) return Failf("work: {}", r.Err->Message());
  const Json& id = std::as_const(r.Body)["id"];
  // The id becomes the attachment's `Ref`, so an answer without one is a failure even though the
  // request itself went through.
  if (!id.is_string() || id.as_string().empty()) {
    return Failf("work: the door answered without an id: {}", answerText(r.Body));
  }
  return qarun::Attachment{.To = "work", .Ref = id.as_string(), .At = 0};
}

}  // namespace

// Touches neither network nor clock: the caller passes the frame count and the time. A value that
// is not an object comes back unchanged, and `links` that is not an array is replaced by a new
// one.
Json linkedCard(Json card, const qarun::Proof& p, int uploaded, int64_t now_ms) {
  if (!card.is_object()) return card;
  Json links = card["links"].is_array() ? card["links"] : Json::array();
  // With no frames uploaded there is no media to point to, so the link goes to the proof's local
  // page instead.
  if (uploaded == 0) {
    addLink(links, "file", p.Dir + "/index.html", proofLabel(p));
  } else {
    addLink(links, "media", p.ID, proofLabel(p));
  }
  // Independent of the frames: a proof with both gets a media link and a url link.
  if (!p.VideoURL.empty()) addLink(links, "url", p.VideoURL, recordingLabel(p));
  card["links"] = std::move(links);
  card["updatedAt"] = now_ms;
  return card;
}

// A letter, then letters or digits, a dash and digits: "QVL-42" and "a1-7" match, "42" and "QVL-"
// do not. The pattern is compiled once, on first use.
bool isTaskKey(std::string_view ref) {
  static const base::Regex kKey = base::Regex::MustCompile(R"(^[A-Za-z][A-Za-z0-9]*-[0-9]+$)");
  return kKey.Match(ref);
}

// Rewrites a plain 404 into advice to update and passes other errors through as they are.
// attachToCard applies it to its first request, the GET.
Error oldRunner(Error err) {
  if (err.Message() != "404 Not Found") return err;
  return Error(
      "the Quorvel runner on this machine has no /board/card door yet (older build): update Quorvel, the proof folder "
      "is saved and can be attached later");
}

// Fails when the target is unknown or refuses the proof. Once the target has accepted, trouble
// with the local record goes into `SaveErr` beside a filled `Record`, so a caller can tell the two
// apart. `p` is updated in place and may be replaced by the version on disk.
Result<Attached> attachProof(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root,
                             qarun::Proof& p, std::string_view target, std::string_view note) {
  const std::string t = base::TrimSpace(target);
  const size_t colon = t.find(':');
  // Splits at the first colon: "card:QVL-42" gives "card" and "QVL-42", and "feedback:a:b" keeps
  // "a:b" as the id. Without a colon, npos makes substr take the whole text, so "work" stands
  // alone.
  const std::string word = t.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : t.substr(colon + 1);
  Result<qarun::Attachment> a = Failf("");
  if (word == "card") {
    a = attachToCard(ctx, rc, root, p, rest);
  } else if (word == "work") {
    a = attachToWork(ctx, rc, root, p);
  } else if (word == "feedback") {
    a = attachToFeedback(ctx, rc, p, rest);
  } else {
    return Failf("attach_to {} is not a known target: {}", base::Quote(t), kAttachTargets);
  }
  if (!a) return Fail(a.error());
  a->At = nowMs();
  Attached out;
  out.Record = *a;
  // The record is read again under the folder's lock, so a frame another
  // agent saved since `p` was loaded is kept.
  auto unlock = qarun::LockProof(root, p.Dir);
  if (!unlock) {
    out.SaveErr = unlock.error();
    return out;
  }
  if (auto fresh = qarun::LoadProof(root, p.Dir); fresh) {
    // The record on disk does not have the note yet, because the caller added it to its own copy.
    // Adding it here gives "Login · fixed" once, not twice.
    if (!base::TrimSpace(note).empty()) fresh->Title = withNote(fresh->Title, base::TrimSpace(note));
    p = std::move(*fresh);
  }
  // Must follow the reload, which would otherwise overwrite the new entry. If the reload failed,
  // the entry goes onto the proof as passed in.
  p.Attached.push_back(*a);
  // A failed save is noted without returning, so the unlock below still runs.
  if (auto s = qarun::SaveProof(root, p); !s) out.SaveErr = s.error();
  (*unlock)();
  return out;
}

// Shared by the tool and the shell command, so both take the same arguments and give the same
// messages.
Answer qaAttachCall(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root, const Json& args) {
  const std::string id = mcplocal::str(args, "proof_id");
  qarun::Proof p;
  // A missing or blank id is treated as "latest", which takes the first entry of the list.
  if (id.empty() || id == "latest") {
    auto all = qarun::ListProofs(root);
    if (!all || all->empty()) return Failed("no proofs in this project yet: call qa_prove first");
    p = std::move(all->front());
  } else {
    auto one = qarun::LoadProof(root, id);
    if (!one) return Failed("no such proof: " + one.error().Message());
    p = std::move(*one);
  }
  const std::string note = mcplocal::str(args, "note");
  // Done before attaching because the labels sent to the target are built from this title.
  if (!note.empty()) p.Title = withNote(p.Title, note);
  auto a = attachProof(ctx, rc, root, p, mcplocal::str(args, "to"), note);
  if (!a) return Failed(a.error().Message());
  // The target already has the proof at this point; what failed is the record of it in the proof
  // folder.
  if (a->SaveErr) return Failed(a->SaveErr->Message());
  Json out = Json::object();
  out["attached"] = attachmentJSON(a->Record);
  out["link"] = qarun::ToJSON(p.Link);
  out["proof"] = p.ID;
  out["verdict"] = p.Verdict;
  return Answer{indented(out)};
}

mcplocal::Tool qaAttach(const std::string& root) {
  return mcplocal::MakeTool(
      "qa_attach",
      "Attach a QA proof (from qa_prove) to the task it closes, through the doors that already exist. to: card:<KEY or "
      "id> (card links), feedback:<note id> (owner's reply), work (hand-in via work_submit). A board card gets its "
      "frames uploaded to the cloud (named, with thumbnails, searchable) and ONE media link that the card shows as an "
      "evidence strip on any device, plus a url link when the recording is in the cloud; a feedback note gets the "
      "owner's reply with the verdict and the link; work hands the proof in for acceptance (the report text plus the "
      "cloud recording, when there is one). proof_id 'latest' takes the newest proof of this project.",
      mcplocal::ObjectSchema(
          {{"proof_id", mcplocal::StringProp("id returned by qa_prove, or 'latest'")},
           {"to", mcplocal::StringProp(kAttachTargets)},
           {"note", mcplocal::StringProp("one line for the human next to the link, e.g. what changed")}},
          {"proof_id", "to"}),
      mcplocal::withOpenWorld(mcplocal::writeHints()), [root](const Context& ctx, const Json& args) -> Answer {
        // The handler keeps its own copy of `root`, as it runs after this function has returned.
        // The runner is looked up on each call.
        return qaAttachCall(ctx, mcplocal::defaultRunner(), root, args);
      });
}

// Exit codes: 0 when attached, 1 when the attach failed, 2 for a wrong number of words. Failures
// go to `err`, so `out` carries nothing but the result.
int AttachMain(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  static constexpr QaFlag kNote[] = {{"--note", "note"}};
  QaWords w;
  // A value from readQaWords means the command is already finished, and it becomes the exit code.
  if (auto done = readQaWords("attach", words, {.Values = kNote, .Positional = true}, kUsage, out, err, w)) return *done;
  if (w.Rest.size() != 2) {
    err << "qa attach: say which proof and where\n\n" << kUsage;
    return 2;
  }
  // The words are put under the tool's argument names: "latest card:QVL-42" becomes proof_id
  // "latest" and to "card:QVL-42".
  Json args{{"proof_id", w.Rest[0]}, {"to", w.Rest[1]}};
  if (const Json* note = w.Args.find("note")) args["note"] = *note;
  Answer a = qaAttachCall(Context::Background(), mcplocal::defaultRunner(), w.Root, args);
  if (a.IsError) {
    err << "qa attach: " << a.Text << "\n";
    return 1;
  }
  // With --json the tool's answer is printed as it is; otherwise it is parsed again to make the
  // one-line summary.
  if (w.JSON) {
    out << a.Text << "\n";
    return 0;
  }
  auto j = base::Unmarshal(a.Text);
  const Json d = j ? *j : Json::object();
  out << "[qa] " << d["proof"].as_string() << " (" << d["verdict"].as_string() << ") → "
      << d["attached"]["to"].as_string() << "\n";
  return 0;
}

}  // namespace qvl::mcptools
