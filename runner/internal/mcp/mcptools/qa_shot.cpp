// One frame into a QA proof: from the agent's browser session in the
// runner or from an image file it captured (moved into the proof), then
// announced to the runner and, when asked, attached to a task once per
// target. `qvl qa shot` is the same from a shell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <utility>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/sniff/sniff.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/mcp/mcptools/qa_tools.hpp"

namespace qvl::mcptools {

using base::Json;
using mcplocal::Answer;
using mcplocal::Failed;

namespace {

// Printed to `out` for help and to `err` after an unexpected word. The parsing itself goes by
// kShotFlags, kShotSwitches and the words readQaWords knows by itself, so a flag added there has
// to be added to this text by hand.
constexpr std::string_view kShotUsage =
    "qvl qa shot (--session <id> | --file <image>) [--label \"<what is on it>\"]\n"
    "            [--title \"<what the proof shows>\"] [--proof latest|new|<id>]\n"
    "            [--verdict passed|failed] [--attach-to card:KEY|feedback:<id>|work]\n"
    "            [--agent <who>] [--show] [--json]\n"
    "  put one frame into a QA proof in .quorvel/qa/proofs/<id>/ (the file is\n"
    "  moved, not copied) and announce it to Quorvel; --show puts it in front of\n"
    "  the human now. Same as the qa_shot tool of the local door.\n";

// The most of a refusal of the frame route that is read.
constexpr size_t kMaxShotRefusal = size_t{64} << 10;
// Enough of a file to tell its image type.
constexpr size_t kSniffHead = 512;

// Flags of the command and the arguments they set.
constexpr QaFlag kShotFlags[] = {
    {"--session", "session_id"}, {"--file", "file"},       {"--label", "label"},
    {"--title", "title"},        {"--proof", "proof"},     {"--verdict", "verdict"},
    {"--attach-to", "attach_to"}, {"--agent", "agent"},
};
// A switch takes no value and sets its argument to JSON true. `--json` is missing here because
// readQaWords handles it itself: it changes how ShotMain prints, not what runShot does.
constexpr QaFlag kShotSwitches[] = {{"--show", "show"}};

// Accepts a JSON bool or the exact strings "1" and "true". Other values, such as the number 1 or
// "TRUE", count as false rather than as an error.
bool showArg(const Json& args) {
  const Json* v = args.find("show");
  if (v == nullptr) return false;
  if (v->is_bool()) return v->as_bool();
  return v->is_string() && (v->as_string() == "1" || v->as_string() == "true");
}

// A frame file as read: its bytes and where it was.
struct FileFrame {
  // Holds at most qarun::kMaxFrame bytes once readFrameFile has returned. runShot moves it out
  // before the source is removed, so removeSource must not rely on it.
  std::string image;
  std::string ext;
  base::Fd dir;  // the folder holding it, for removing exactly that entry
  std::string name;
  // Device and inode of the file that was opened, by which removeSource knows it again; the name
  // alone could by then belong to another file.
  dev_t dev = 0;
  ino_t ino = 0;
};

// Reads from `fd` until `into` holds `upto` bytes or the file ends.
Result<> readFrameBytes(int fd, size_t upto, std::string& into) {
  char buf[65536];
  // `upto` is the total size wanted in `into`, not the number of bytes to add, so a second call on
  // the same descriptor carries on where the first stopped. For a file of 1300 bytes,
  // readFrameFile gets 512 from the first call and the remaining 788 from the second.
  while (into.size() < upto) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, upto - into.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Fail(Error(std::strerror(errno)));
    // Reaching the end before `upto` is a success; the caller learns of it from the size of
    // `into`.
    if (n == 0) break;
    into.append(buf, static_cast<size_t>(n));
  }
  return Ok();
}

// One wording for several refusals: a folder, something that is not a regular file, a file over
// the limit, and one that could not be opened for a reason other than a link or a missing file.
Error notOneImage(const std::string& path) { return Errorf("{} is not a single image under 32 MB", path); }

// Reads the image file at the absolute `path`: the final element is opened
// without following a link and without blocking, and only a regular file
// of at most 32 MiB whose bytes are a PNG, JPEG or WebP picture is taken.
Result<FileFrame> readFrameFile(const std::string& path) {
  // Lstat describes the entry itself, which is what lets a link be told apart here. This first
  // look gives clear messages early; the entry can still change before it is opened, so kind and
  // size are checked again on the descriptor.
  auto info = base::Lstat(path);
  if (!info) return Failf("no image at {}: {}", path, info.error().Message());
  if (info->is_symlink) return Failf("{} is a link: pass the image file itself", path);
  if (info->is_dir || info->size > static_cast<int64_t>(qarun::kMaxFrame)) return Fail(notOneImage(path));
  FileFrame f;
  f.name = base::Base(path);
  // An O_PATH descriptor serves as an anchor for calls relative to the folder and cannot read its
  // content. It keeps naming the same folder even if the path to it is renamed before removeSource
  // runs.
  auto dir = base::OpenBeneath(base::Dir(path), ".", O_PATH | O_DIRECTORY);
  if (!dir) return Failf("no image at {}: {}", path, dir.error().Message());
  f.dir = std::move(*dir);
  // A link is refused rather than followed: the source is removed after
  // the move, and what a link points at is not the caller's capture.
  auto fd = base::OpenBeneath(base::Dir(path), f.name, O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    // Replaced by a link since it was looked up.
    if (Is(fd.error(), base::ErrOutsideRoot)) return Failf("{} is a link: pass the image file itself", path);
    if (Is(fd.error(), ErrNotExist)) return Failf("no image at {}: {}", path, fd.error().Message());
    return Fail(notOneImage(path));
  }
  // From here on the answers come from the open descriptor, so they describe the very file whose
  // bytes are read, whatever happens to the path meanwhile.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Failf("no image at {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > qarun::kMaxFrame) return Fail(notOneImage(path));
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.ext = base::Ext(path);
  // The head first: a file that is no picture of an accepted kind is
  // refused before the rest of it is read.
  auto head = readFrameBytes(fd->get(), kSniffHead, f.image);
  if (!head) return Failf("read {}: {}", path, head.error().Message());
  // An empty file has no head to judge: it skips both type checks and is returned with an empty
  // image, which runShot passes on to qarun::AddShot.
  if (!f.image.empty()) {
    // ShotExt is asked only for its error here; the extension it returns is dropped and `f.ext`
    // stays as written in the path. The sniffed type below is a second condition, judged by the
    // bytes alone.
    if (auto ext = qarun::ShotExt(f.ext, f.image); !ext) return Fail(ext.error());
    const std::string_view type = sniff::ContentType(f.image);
    if (type != "image/png" && type != "image/jpeg" && type != "image/webp") {
      return Failf("the file is not a png, jpeg or webp image");
    }
  }
  // One byte past the limit tells a file that grew since it was looked at.
  auto rest = readFrameBytes(fd->get(), qarun::kMaxFrame + 1, f.image);
  // The 512 bytes of the head are still in `f.image` and count towards the limit, so the size test
  // below covers the whole file.
  if (!rest) return Failf("read {}: {}", path, rest.error().Message());
  if (f.image.size() > qarun::kMaxFrame) return Fail(notOneImage(path));
  return f;
}

// Removes the source entry when it is still the file that was read.
bool removeSource(const FileFrame& f) {
  struct stat st {};
  // An entry that is already gone counts as removed, since nothing is left for the caller to
  // delete. Without AT_SYMLINK_NOFOLLOW a link put in its place would be judged by the file it
  // points at.
  if (::fstatat(f.dir.get(), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // Another file now has this name, perhaps a newer capture. It is left alone, and runShot reports
  // the source as not removed.
  if (st.st_dev != f.dev || st.st_ino != f.ino) return false;
  return base::RemoveAt(f.dir.get(), f.name).has_value();
}

}  // namespace

std::string workingDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

// No value means the words were read and the command should go on; a value is the exit code to end
// with, 0 after help and 2 for misuse. Words are taken from left to right, so help wins over a
// mistake that follows it but not over one before it.
std::optional<int> readQaWords(std::string_view command, const std::vector<std::string>& words, const QaFlags& flags,
                               std::string_view usage, std::ostream& out, std::ostream& err, QaWords& w) {
  w.Root = workingDir();
  if (w.Root.empty()) {
    err << "qa " << command << ": getwd: " << std::strerror(errno) << "\n";
    return 2;
  }
  // Matches the whole word, so `--file=x.png` is not recognised as `--file` and ends as an
  // unexpected argument.
  const auto named = [](std::span<const QaFlag> list, std::string_view word) -> const QaFlag* {
    for (const QaFlag& f : list) {
      if (f.Word == word) return &f;
    }
    return nullptr;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "help" || word == "--help" || word == "-h") {
      out << usage;
      return 0;
    }
    if (word == "--json") {
      w.JSON = true;
    } else if (const QaFlag* f = named(flags.Switches, word)) {
      w.Args[std::string(f->Arg)] = true;
    } else if (const QaFlag* v = named(flags.Values, word)) {
      if (i + 1 >= words.size()) {
        err << "qa " << command << ": " << word << " needs a value\n";
        return 2;
      }
      // The next word is taken as it stands, even when it looks like a flag: `--label --show` sets
      // the label to "--show" and does not switch show on. A flag given twice keeps its last
      // value.
      w.Args[std::string(v->Arg)] = words[++i];
    } else if (flags.Positional && !base::HasPrefix(word, "--")) {
      w.Rest.push_back(word);
    } else {
      err << "qa " << command << ": unexpected argument " << base::Quote(word) << "\n\n" << usage;
      return 2;
    }
  }
  return std::nullopt;
}

// Expects `path` to be absolute already; `folder` is made so here. With folder /p/proofs,
// /p/proofs/a/1.png becomes a/1.png and is inside, while /p/x.png becomes ../x.png and is not. The
// folder itself counts as inside.
bool inside(std::string_view folder, std::string_view path) {
  std::string dir(folder);
  if (auto abs = base::Abs(folder)) dir = *abs;
  auto rel = base::Rel(dir, path);
  if (!rel) return false;
  // The slash in "../" matters: an entry named "..old" within the folder also begins with two
  // dots, yet it is inside.
  if (*rel == ".." || base::HasPrefix(*rel, "../") || base::HasPrefix(*rel, "/")) return false;
  return true;
}

// Letter case is ignored too, so "card:ab-1" is found in a record for "CARD:AB-1" and runShot does
// not attach the proof a second time.
bool alreadyAttached(std::string_view target, const qarun::Proof& p) {
  const std::string t = base::TrimSpace(target);
  for (const qarun::Attachment& a : p.Attached) {
    // A record read back from a proof file may carry blanks around its
    // target: both sides are compared as trimmed.
    if (base::EqualFold(base::TrimSpace(a.To), t)) return true;
  }
  return false;
}

// Returns the raw bytes of the frame for a status below 400. From 400 up, the body is taken as a
// refusal and goes into the error text through shotRefusal.
Result<std::string> sessionFrame(const Context& ctx, const mcplocal::runnerClient& rc, std::string_view id) {
  // Dot segments would name another route of the runner even escaped.
  if (id == "." || id == "..") return Failf("session_id {} is not a browser session id", base::Quote(id));
  net::ClientRequest req;
  req.method = "GET";
  req.url = rc.base + "/browser/sessions/" + mcplocal::PathEscape(id) + "/shot";
  req.path_as_is = true;
  if (!rc.token.empty()) req.header.Set("Authorization", "Bearer " + rc.token);
  req.timeout = rc.timeout;
  // Shared by both callbacks through references: it starts at the frame limit, and on_response
  // lowers it for a refusal before the body arrives.
  size_t cap = qarun::kMaxFrame;
  req.on_response = [&cap](int status, const net::Header&) {
    if (status >= 400) cap = kMaxShotRefusal;
    return true;
  };
  std::string kept;
  req.on_body = [&kept, &cap](std::string_view chunk) {
    // The cut keeps `kept` from growing past `cap`, so the subtraction cannot wrap around. With a
    // cap of 65536 and 65000 bytes kept, a chunk of 1000 adds 536, and the callback then returns
    // false because the cap is reached.
    kept.append(chunk.substr(0, std::min(chunk.size(), cap - kept.size())));
    return kept.size() < cap;
  };
  auto resp = net::Client().Do(ctx, req);
  if (!resp) return Failf("{}", rc.NotAnswering());
  if (resp->status < 400) return kept;
  return Failf("shot of session {} failed: {}", id, shotRefusal(kept, resp->status_text));
}

// Uses the "message" of a JSON object when it is a non-empty string, otherwise the status text. A
// body cut off at the limit normally no longer parses as JSON and so also ends in the status text.
std::string shotRefusal(std::string_view body, std::string_view status_text) {
  std::string reason;
  if (auto j = base::Unmarshal(body.substr(0, std::min(body.size(), kMaxShotRefusal))); j && j->is_object()) {
    if (const Json* m = j->find("message"); m != nullptr && m->is_string()) reason = m->as_string();
  }
  if (reason.empty()) reason = std::string(status_text);
  return reason;
}

// The first session with this id decides, even when its owner is missing or not a string. Empty
// means no owner is known, whether the reply has another shape, the id is not listed or the field
// is unusable.
std::string ownerIn(const Json& reply, std::string_view id) {
  const Json* list = reply.is_object() ? reply.find("sessions") : nullptr;
  if (list == nullptr || !list->is_array()) return "";
  for (const Json& s : list->as_array()) {
    if (!s.is_object()) continue;
    const Json* sid = s.find("id");
    if (sid == nullptr || !sid->is_string() || sid->as_string() != id) continue;
    const Json* owner = s.find("owner");
    return owner != nullptr && owner->is_string() ? owner->as_string() : "";
  }
  return "";
}

// A failed request gives an empty owner instead of an error, because the name is just a default
// for the agent and the frame can be added without it.
std::string sessionOwner(const Context& ctx, const mcplocal::runnerClient& rc, std::string_view id) {
  mcplocal::RunnerReply r = rc.Do(ctx, "GET", "/browser/sessions", nullptr);
  if (r.Err) return "";
  return ownerIn(r.Body, id);
}

// The two fields of the outcome are read together. Err alone means no frame was added; Answer
// alone means the frame is in the proof and any attachment asked for went well; both mean the
// frame is in but attaching failed. Callers must therefore look at Answer before they treat Err as
// a complete failure.
ShotOutcome runShot(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root, const Json& args) {
  ShotOutcome out;
  const std::string session = mcplocal::str(args, "session_id");
  const std::string file = mcplocal::str(args, "file");
  if (session.empty() && file.empty()) {
    out.Err = Error("give session_id (a frame of your browser session) or file (an image you captured)");
    return out;
  }
  if (!session.empty() && !file.empty()) {
    out.Err = Error("give session_id OR file, not both: one call is one frame");
    return out;
  }
  // The name comes from the argument first, then from QUORVEL_AGENT, then, for a session frame,
  // from the owner of the session. A file frame with neither of the first two stays without an
  // agent.
  std::string agent = mcplocal::str(args, "agent");
  if (agent.empty()) {
    const char* env = std::getenv("QUORVEL_AGENT");
    if (env != nullptr) agent = base::TrimSpace(env);
  }

  qarun::ShotOptions o;
  std::optional<FileFrame> source;
  std::string abs_file;
  if (!file.empty()) {
    // The kernel would read the path only up to a NUL: another file.
    if (file.find('\0') != std::string::npos) {
      out.Err = Errorf("file {} holds a NUL byte: pass the path of the image", base::Quote(file));
      return out;
    }
    auto abs = base::Abs(file);
    if (!abs) {
      out.Err = abs.error();
      return out;
    }
    abs_file = *abs;
    // The source is removed after the move, so taking a frame from a proof would leave that proof
    // without its picture.
    if (inside(base::Join(root, qarun::kProofDir), abs_file)) {
      out.Err = Errorf("{} is already inside a proof: pass a fresh capture, not a frame of another proof", abs_file);
      return out;
    }
    auto read = readFrameFile(abs_file);
    if (!read) {
      out.Err = read.error();
      return out;
    }
    source = std::move(*read);
    // Only the bytes leave `source`; its folder descriptor, name, device and inode are needed for
    // the removal further down.
    o.Image = std::move(source->image);
    o.Ext = source->ext;
  } else {
    auto frame = sessionFrame(ctx, rc, session);
    if (!frame) {
      out.Err = frame.error();
      return out;
    }
    o.Image = std::move(*frame);
    // Asked after the frame has arrived, so a session that gives no frame costs no second request.
    if (agent.empty()) agent = sessionOwner(ctx, rc, session);
  }
  o.Proof = mcplocal::str(args, "proof");
  if (o.Proof.empty()) o.Proof = "latest";
  o.Title = mcplocal::str(args, "title");
  o.Label = mcplocal::str(args, "label");
  o.Verdict = mcplocal::str(args, "verdict");
  o.Agent = agent;
  o.Session = session;
  // `o` is given away here, which is why the announcement and the digest below use the local
  // `agent` and `session`.
  auto added = qarun::AddShot(root, std::move(o));
  if (!added) {
    out.Err = added.error();
    return out;
  }
  qarun::Proof p = std::move(*added);
  Json answer = Json::object();
  if (source) {
    // Comes after AddShot has succeeded, so a refused frame leaves the capture where it was. A
    // source that cannot be removed is reported in the digest and does not fail the call.
    if (removeSource(*source)) {
      answer["moved"] = abs_file;
    } else {
      answer["sourceLeft"] = abs_file + " could not be removed: delete it yourself";
    }
  }
  // AddShot has put the new step last. It is copied before `p` is handed to attachProof, so the
  // step reported below is the one added here.
  const qarun::ProofStep step = p.Steps.back();

  std::optional<Error> attach_err;
  if (const std::string to = mcplocal::str(args, "attach_to"); !to.empty() && !alreadyAttached(to, p)) {
    auto a = attachProof(ctx, rc, root, p, to);
    if (!a) {
      attach_err = a.error();
    } else if (a->SaveErr) {
      // The attach call can succeed and still carry an error in SaveErr. Both kinds are held back
      // until the end, so the frame is announced and the digest built regardless.
      attach_err = a->SaveErr;
    }
  }

  const bool show = showArg(args);
  auto repo = base::Abs(root);
  Json note = Json::object();
  note["repo"] = repo ? *repo : root;
  note["proof"] = p.ID;
  note["step"] = step.N;
  note["show"] = show;
  note["agent"] = agent;
  note["session"] = session;
  note["title"] = p.Title;
  note["label"] = step.Label;
  mcplocal::RunnerReply r = rc.Do(ctx, "POST", "/qa/announce", &note);

  // Built after the attach step, so it reflects `p` as that step left it. The fields set below
  // replace any of the same name in the digest.
  Json d = qarun::ProofDigest(root, p);
  for (auto& [k, v] : answer.as_object()) d[k] = v;
  Json st = Json::object();
  st["n"] = step.N;
  st["label"] = step.Label;
  st["status"] = step.Status;
  st["shot"] = base::Join(root, p.Dir, step.Shot);
  d["step"] = std::move(st);
  if (!agent.empty()) d["agent"] = agent;
  if (!session.empty()) d["session"] = session;
  // A failed announcement does not set Err: the frame is already in the proof, and the caller
  // finds the reason in "announceError".
  if (r.Err) {
    d["shown"] = false;
    d["announceError"] = r.Err->Message();
  } else {
    // Repeats what was asked for once the runner has accepted the announcement, so it is false for
    // a frame sent without show.
    d["shown"] = show;
    if (const Json* ev = std::as_const(r.Body).find("events"); ev != nullptr && ev->is_array() && !ev->empty()) {
      d["events"] = *ev;
    }
  }
  // The message has to be copied into the digest before the error itself is moved into the
  // outcome.
  if (attach_err) d["attachError"] = attach_err->Message();
  out.Answer = base::SortKeys(std::move(d));
  out.Err = std::move(attach_err);
  return out;
}

mcplocal::Tool qaShot(const std::string& root) {
  mcplocal::Tool t;
  t.Name = "qa_shot";
  t.Description =
      "Put a screenshot into a QA proof inside Quorvel, where the human and the other agents see it. Use this instead "
      "of saving screenshots to /tmp, the Desktop or opening them in Preview. Take the frame from YOUR browser session "
      "(session_id, same frame as browser_shot) or from an image file you captured yourself (file, e.g. "
      "`screencapture -l <window id>` or CDP); the file is MOVED into .quorvel/qa/proofs/<id>/steps/ and the original "
      "is deleted. Each call adds one step with a label; proof 'latest' keeps adding to your current check, 'new' "
      "starts another. The proof gets a filmstrip and a replay page like qa_prove. attach_to links it to a task "
      "(once; repeats do not duplicate). show:true puts the frame in front of the human in Quorvel right away.";
  // No argument is marked as required, since the rule is one of session_id and file but not both;
  // runShot checks that and explains it in its error.
  t.InputSchema = mcplocal::ObjectSchema(
      {{"session_id", mcplocal::StringProp("your browser session (from browser_open or browser_adopt); give this OR file")},
       {"file", mcplocal::StringProp("path to a png/jpg/webp you captured; it is moved into the proof")},
       {"label", mcplocal::StringProp("what is on the frame, in one line")},
       {"title", mcplocal::StringProp("what the whole proof shows, in the words of the task")},
       {"proof", mcplocal::StringProp("proof id, 'latest' (default: your current check) or 'new'")},
       {"verdict", mcplocal::EnumProp({"passed", "failed"},
                                      "this frame shows the thing working (passed, default) or broken (failed)")},
       {"attach_to", mcplocal::StringProp(kAttachTargets)},
       {"show", mcplocal::BoolProp("show the frame to the human in Quorvel now")},
       {"agent", mcplocal::StringProp("who you are, e.g. 'claude:TSK-18'; default: the owner of the session")}});
  t.Annotations = mcplocal::withOpenWorld(mcplocal::writeHints());
  // The handler keeps its own copy of `root`, so it does not depend on the caller's string living
  // as long as the tool.
  t.Handle = [root](const Context& ctx, const Json& args) -> Answer {
    ShotOutcome r = runShot(ctx, mcplocal::defaultRunner(), root, args);
    if (!r.Answer) return Failed(r.Err ? r.Err->Message() : "the frame could not be added");
    Answer a{indented(*r.Answer)};
    // With a failed attachment the answer is marked as an error but still carries the digest, so
    // the agent can see that the frame is already in the proof and need not be sent again.
    a.IsError = r.Err.has_value();
    return a;
  };
  return t;
}

// Exit codes: 0 when all went well or help was asked for, 1 when the frame could not be added or
// attached, 2 for words that cannot be used.
int ShotMain(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  QaWords w;
  if (auto done = readQaWords("shot", words, {.Values = kShotFlags, .Switches = kShotSwitches}, kShotUsage, out, err, w))
    return *done;
  ShotOutcome r = runShot(Context::Background(), mcplocal::defaultRunner(), w.Root, w.Args);
  if (!r.Answer) {
    err << "qa shot: " << (r.Err ? r.Err->Message() : "the frame could not be added") << "\n";
    return 1;
  }
  const Json& d = *r.Answer;
  if (w.JSON) {
    out << indented(d) << "\n";
  } else {
    // The summary names the proof's environment and the error its run met,
    // and the link is the page that was tested: shown, never obeyed.
    out << term::Visible("[qa] " + mcplocal::plainText(d["summary"]) + " · step " +
                         mcplocal::plainText(d["step"]["n"]) + " " + base::Quote(d["step"]["label"].as_string()) +
                         " → " + mcplocal::plainText(d["link"]["page"]))
        << "\n";
  }
  // The digest has already gone to `out` by now and the error goes to `err`, so `--json` output
  // stays readable as JSON even when the attachment failed.
  if (r.Err) {
    err << "qa shot: " << r.Err->Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace qvl::mcptools
