/*
 * Turns consented chats into training examples, has a teacher fill in missing answers, and runs a
 * trainer that leaves an adapter file. `Build` picks, masks and labels the examples; `run` then
 * takes them through the teacher, writes the train and holdout files and calls the trainer,
 * recording the outcome in the `Job` it returns. The stub teacher and trainer follow the same
 * interfaces without a model or a GPU. `LoraTrainer` runs a Python script as a child process and
 * accepts its result only through `readAdapter`, which checks the receipt against the file on
 * disk.
 */
#include "features/tune/runner/learn.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/fnv.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/net/loopback.hpp"
#include "platform/proc/proc.hpp"
#include "platform/sys/toolpath.hpp"

namespace qvl::embedded {
// The text of the Python script that `LoraTrainer::Train` writes into the job folder before
// running it.
extern const std::string_view train_adapter_py;
}  // namespace qvl::embedded

namespace qvl::features::tune {

using base::Json;

namespace {

// Prefixes, compared by `OpenModel` with the lower-cased last part of a model name, so entries
// have to be lower case and without an owner.
constexpr std::string_view kOpenFamilies[] = {"qwen", "granite4", "gemma4", "ministral-3", "phi4-mini"};
constexpr size_t kClip = 6000;
constexpr size_t kMaxTeacherReply = size_t{1} << 20;
// The most of a training run's output kept in its log.
constexpr size_t kMaxTrainLog = size_t{64} << 20;

struct BaseRow {
  std::string_view name, hf, ollama;
};
// `BaseOf` lower-cases its input and compares it whole with `name`, so a name with a capital
// letter here would never be found.
constexpr BaseRow kBases[] = {
    {"granite4-3b", "ibm-granite/granite-4.0-micro", "granite4:3b"},
    {"granite4-tiny-h", "ibm-granite/granite-4.0-h-tiny", "granite4:tiny-h"},
    {"qwen3.5-4b", "Qwen/Qwen3.5-4B", "qwen3.5:4b"},
    {"gemma4-e4b", "google/gemma-4-E4B-it", "gemma4:e4b"},
    {"ministral-3-3b", "mistralai/Ministral-3-3B-Instruct-2512", "ministral-3:3b"},
    {"phi4-mini", "microsoft/Phi-4-mini-instruct", "phi4-mini:3.8b"},
};

Json message(std::string_view role, std::string_view content) {
  Json m = Json::object();
  m["role"] = std::string(role);
  m["content"] = std::string(content);
  return m;
}

// The label comes last, as the assistant's reply to the context before it. Any rejected answer is
// left out of the row.
Json rowOf(const Example& e) {
  Json msgs = Json::array({message("system", kSystemPrompt)});
  for (const Turn& t : e.context) msgs.push_back(message(t.role, t.text));
  msgs.push_back(message("assistant", e.label));
  Json row = Json::object();
  row["messages"] = std::move(msgs);
  return row;
}

}  // namespace

// Looks only at what follows the last slash: "Qwen/Qwen3.5-4B" becomes "qwen3.5-4b", which starts
// with "qwen" and passes. An empty name, or one ending in a slash, is refused.
bool OpenModel(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  if (const size_t slash = n.rfind('/'); slash != std::string::npos) n = n.substr(slash + 1);
  if (n.empty()) return false;
  return std::ranges::any_of(kOpenFamilies, [&](std::string_view p) { return base::HasPrefix(n, p); });
}

// Hashes the chat and not the turn, so all turns of a chat fall on the same side and a rebuild
// keeps the split. Splitting by turn would put held-out answers into the context of training rows.
// Roughly one chat in ten is held out.
bool holdout(std::string_view chat) { return base::Fnv1a32(chat) % 10 == 0; }

// The NUL keeps the two parts apart: without it chat "a1" turn 2 and chat "a" turn 12 would both
// hash "a12". The same chat and turn give the same id on every build.
std::string exampleID(std::string_view chat, int64_t turn) {
  std::string key(chat);
  key += '\0';
  key += std::to_string(turn);
  return base::Sha256Hex(key).substr(0, 16);
}

// Trims first, so blanks at the start do not use up the limit.
std::string clip(std::string_view text) {
  const std::string_view t = base::TrimSpaceView(text);
  return std::string(base::TruncateRunes(t, kClip));
}

// Makes at most one example for each assistant message that follows a question. The caller's
// `mask` and `open` decide what is hidden and which models' answers may serve as labels.
std::pair<std::vector<Example>, Summary> Build(const std::vector<Chat>& chats, const std::vector<Feedback>& feedback,
                                               const Consent& consent, const MaskFn& mask, const OpenFn& open) {
  std::map<std::string, const Feedback*> by_key;
  // The last feedback with a given key wins. The map points into `feedback`, which has to stay
  // unchanged while it is in use.
  for (const Feedback& f : feedback) by_key[f.key()] = &f;
  std::vector<Example> out;
  Summary s;
  // Masked whole before the clip: a secret that runs past it would leave a
  // head too short for the mask to know it.
  auto masked = [&](std::string_view text, bool& changed) {
    auto [m, did] = mask(base::TrimSpaceView(text));
    // Only ever turns the flag on, so one masked text among the context, the label and the
    // rejected answer marks the whole example.
    changed = changed || did;
    return clip(m);
  };
  for (const Chat& chat : chats) {
    // Tested before any message is looked at; such a chat adds to `noConsent` and to no other
    // count.
    if (!consent.Allows(chat.Project)) {
      ++s.noConsent;
      continue;
    }
    ++s.chats;
    const std::string split = holdout(chat.ID) ? "holdout" : "train";
    for (size_t j = 0; j < chat.Messages.size(); ++j) {
      const Message& msg = chat.Messages[j];
      if (msg.Role != "assistant" || msg.Service) continue;
      bool changed = false;
      std::vector<Turn> ctx;
      // Walks back from the message before `j`; testing `k` before the decrement takes effect
      // stops at 0 without wrapping, and for `j` = 0 the body never runs. Inserting at the front
      // keeps the oldest turn first.
      for (size_t k = j; k-- > 0 && ctx.size() < 8;) {
        const Message& m = chat.Messages[k];
        if (m.Service || (m.Role != "user" && m.Role != "assistant") || base::TrimSpaceView(m.Text).empty()) continue;
        ctx.insert(ctx.begin(), Turn{.role = m.Role, .text = masked(m.Text, changed)});
      }
      // The turn nearest the answer has to be the user's. That also guarantees that the trimming
      // loop below stops before the context is empty. In a chat alternating from a user message at
      // 0, the answer at 9 collects messages 1 to 8, and message 1, an assistant's, is dropped.
      if (ctx.empty() || ctx.back().role != "user") continue;
      while (ctx.front().role != "user") ctx.erase(ctx.begin());

      const std::string answer = base::TrimSpace(msg.Text);
      const Feedback* fb = nullptr;
      // Feedback tied to the answer's text is preferred to feedback tied to its position, since a
      // hash still matches when the message has moved. The hash is taken from the trimmed answer
      // before masking.
      if (auto it = by_key.find(answerKey(chat.ID, AnswerHash(answer))); it != by_key.end()) {
        fb = it->second;
      } else if (auto it2 = by_key.find(feedbackKey(chat.ID, static_cast<int64_t>(j))); it2 != by_key.end()) {
        fb = it2->second;
      }
      Example e;
      e.verdict = fb != nullptr ? fb->verdict : "";
      // A correction becomes the label whatever the verdict or the model. The original answer is
      // kept as rejected only when the verdict was "down".
      if (fb != nullptr && !base::TrimSpaceView(fb->correction).empty()) {
        e.label = masked(fb->correction, changed);
        e.labelFrom = "correction";
        if (fb->verdict == "down" && !answer.empty()) e.rejected = masked(answer, changed);
      } else if (e.verdict != "down") {
        // An answer from a model that `open` refuses is not used as a label, even with a good
        // verdict; the example then waits for a teacher.
        if (!answer.empty() && open(msg.Model)) {
          e.label = masked(answer, changed);
          e.labelFrom = "open-model";
        }
      } else if (!answer.empty()) {
        // Turned down without a correction: there is no label, but the answer is kept so that
        // `teacherMessages` can tell the teacher what to avoid.
        e.rejected = masked(answer, changed);
      }
      // Derived from the finished label, so a text that ends up empty after masking also counts as
      // unlabeled.
      e.status = e.label.empty() ? "needs_teacher" : "ready";
      e.masked = changed;
      e.id = exampleID(chat.ID, static_cast<int64_t>(j));
      e.chatId = chat.ID;
      e.turn = static_cast<int64_t>(j);
      e.project = chat.Project;
      e.split = split;
      e.context = std::move(ctx);
      ++s.examples;
      ++(e.status == "ready" ? s.ready : s.needsTeacher);
      if (e.split == "holdout") ++s.holdout;
      if (!e.rejected.empty()) ++s.rejected;
      if (e.masked) ++s.masked;
      out.push_back(std::move(e));
    }
  }
  return {std::move(out), s};
}

// ---- teachers ----

Result<std::string> StubTeacher::Label(const Context&, const Example& e) {
  // `context.back()` needs at least one turn. In examples from `Build` that last turn is the
  // user's question.
  if (e.context.empty()) return Fail(Error("example has no question"));
  return "[stub teacher] " + std::string(base::TruncateRunes(e.context.back().text, 80));
}

Result<std::shared_ptr<HTTPTeacher>> NewHTTPTeacher(std::string_view url, std::string_view model) {
  const std::string u = base::TrimSpace(url);
  const size_t sep = u.find("://");
  const std::string scheme = sep == std::string::npos ? "" : base::ToLower(u.substr(0, sep));
  const std::string host = net::URLHost(u);
  // Refuses blanks and control characters. The `unsigned char` parameter matters: as a signed
  // char, a byte of 0x80 or more would be negative and count as a control character.
  const bool bad_chars = std::ranges::any_of(u, [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
  if ((scheme != "http" && scheme != "https") || host.empty() || bad_chars) {
    return Fail(Error("teacher url must be an http address"));
  }
  if (host != "localhost" && !net::IsLoopbackIP(host)) {
    return Fail(Error("teacher url must be on this machine (127.0.0.1 or localhost): chats do not leave it"));
  }
  if (!OpenModel(model)) {
    return Failf("teacher model {} is not on the open list: its answers may not be training labels", base::Quote(model));
  }
  auto t = std::shared_ptr<HTTPTeacher>(new HTTPTeacher());
  // `Label` appends "/chat/completions", so an address ending in "/v1//" is stored ending in "/v1"
  // to avoid a doubled slash.
  std::string b = u;
  while (!b.empty() && b.back() == '/') b.pop_back();
  t->base_ = b;
  t->model_ = std::string(model);
  return t;
}

// The rejected answer goes into the teacher's prompt only; `rowOf` writes the plain
// `kSystemPrompt`, so the model being trained does not see this addition.
Json teacherMessages(const Example& e) {
  std::string system(kSystemPrompt);
  if (!e.rejected.empty()) {
    system += "\n\nThe person turned down this earlier answer. Do not repeat it and do not mention it:\n" + e.rejected;
  }
  Json msgs = Json::array({message("system", system)});
  for (const Turn& t : e.context) msgs.push_back(message(t.role, t.text));
  return msgs;
}

// Each failure comes back as an error, which `run` counts as a skipped example without ending the
// job.
Result<std::string> HTTPTeacher::Label(const Context& ctx, const Example& e) {
  Json body = Json::object();
  body["max_tokens"] = int64_t{700};
  body["messages"] = teacherMessages(e);
  body["model"] = model_;
  body["temperature"] = 0.3;
  net::ClientRequest req;
  req.method = "POST";
  req.url = base_ + "/chat/completions";
  req.header.Set("Content-Type", "application/json");
  req.body = base::Marshal(body);
  req.timeout = std::chrono::seconds(120);
  // A redirect could carry the chat to another host: the teacher answers
  // from where it was asked or not at all.
  req.follow_redirects = false;
  std::string got;
  // Sets a limit of 1 MiB on the reply text kept in memory.
  req.on_body = net::KeepUpTo(got, kMaxTeacherReply);
  auto resp = net::Client().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Failf("teacher answered {}", resp->status);
  auto j = base::Unmarshal(got);
  // Each step tests the type before reaching deeper, so a reply that is not JSON or has another
  // shape becomes an error instead of a bad access.
  const Json* choices = j && j->is_object() ? j->find("choices") : nullptr;
  if (choices == nullptr || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    return Fail(Error("teacher answer is not a chat completion"));
  }
  const Json* msg = (*choices)[0].find("message");
  const Json* content = msg != nullptr && msg->is_object() ? msg->find("content") : nullptr;
  // A null content is let through here and ends below as "teacher answered nothing", the same as a
  // blank text.
  if (content == nullptr || !(content->is_string() || content->is_null())) {
    return Fail(Error("teacher answer is not a chat completion"));
  }
  std::string label = content->is_string() ? base::TrimSpace(content->as_string()) : std::string();
  if (label.empty()) return Fail(Error("teacher answered nothing"));
  return label;
}

// ---- trainers ----

Result<Artifact> StubTrainer::Train(const Context&, const TrainRequest& req) {
  // Reads the rows only to hash them; an unreadable training file fails here as it would for a
  // real trainer.
  auto data = base::ReadFile(req.TrainFile);
  if (!data) return Fail(data.error());
  Json o = Json::object();
  o["base"] = req.Base;
  o["job"] = req.JobID;
  o["note"] = "receipt of the stub trainer: no weights were trained, nothing may load this file into a model";
  o["rows"] = req.Rows;
  o["stub"] = true;
  o["trainSha256"] = base::Sha256Hex(*data);
  // The same string is written, hashed and measured, so the artifact describes exactly the bytes
  // handed to `writeWhole`. Both the file name and the `stub` flag keep this receipt from passing
  // `readAdapter`.
  const std::string receipt = base::MarshalIndent(o);
  if (auto w = writeWhole(req.OutDir, "adapter.stub.json", receipt); !w) return Fail(w.error());
  return Artifact{.path = base::Join(req.OutDir, "adapter.stub.json"),
                  .sha256 = base::Sha256Hex(receipt),
                  .bytes = static_cast<int64_t>(receipt.size()),
                  .stub = true};
}

// Needs the whole name: " Qwen3.5-4B " is found after trimming and lower-casing, while "qwen3.5"
// gives no value.
std::optional<TrainBase> BaseOf(std::string_view name) {
  const std::string n = base::ToLower(base::TrimSpace(name));
  for (const BaseRow& row : kBases) {
    if (row.name == n) return TrainBase{.HF = std::string(row.hf), .Ollama = std::string(row.ollama)};
  }
  return std::nullopt;
}

// The platform, the tool lookup and the environment are fields, so `Ready` and `Command` follow
// whatever a caller puts there.
std::shared_ptr<LoraTrainer> NewLoraTrainer() {
  auto t = std::make_shared<LoraTrainer>();
#if defined(__APPLE__)
  t->GOOS = "darwin";
#elif defined(__linux__)
  t->GOOS = "linux";
#else
  t->GOOS = "other";
#endif
  t->LookPath = [](std::string_view name) { return sys::toolpath::Find({std::string(name)}); };
  t->Getenv = [](std::string_view name) {
    // The copy supplies the terminating NUL that `getenv` needs and a `string_view` does not
    // promise. An unset variable gives null, which must not reach the string constructor, so unset
    // and empty look the same to callers.
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  return t;
}

// `QVL_UV` takes precedence over the search for the tool and is used as given.
Result<std::string> LoraTrainer::uv() const {
  if (std::string v = base::TrimSpace(Getenv("QVL_UV")); !v.empty()) return v;
  if (std::string p = LookPath("uv"); !p.empty()) return p;
  return Fail(Error("uv is not installed: the trainer runs its Python with uv (https://docs.astral.sh/uv/)"));
}

Result<std::string> LoraTrainer::llamaCpp() const {
  const std::string dir = base::TrimSpace(Getenv("QVL_LLAMA_CPP"));
  if (dir.empty()) {
    return Fail(Error(
        "QVL_LLAMA_CPP is not set: it names a llama.cpp checkout, whose convert_lora_to_gguf.py makes the adapter "
        "loadable"));
  }
  if (!base::Exists(base::Join(dir, "convert_lora_to_gguf.py"))) {
    return Fail(Error("QVL_LLAMA_CPP has no convert_lora_to_gguf.py"));
  }
  return dir;
}

// Every path here returns a value, either success or the first obstacle. The order of the tests
// decides which message a person sees when several things are lacking.
std::optional<Result<>> LoraTrainer::Ready() const {
  if (GOOS == "darwin") {
    return Fail(Error("training on a Mac (MLX) is not built yet: train on a Linux machine with an NVIDIA GPU, the "
                      "adapter then runs on any machine"));
  }
  if (GOOS != "linux") return Failf("training is not supported on {}: it needs Linux with an NVIDIA GPU", GOOS);
  if (LookPath("nvidia-smi").empty()) {
    return Fail(Error("no NVIDIA GPU found (nvidia-smi is missing): training needs one"));
  }
  if (auto u = uv(); !u) return Fail(u.error());
  if (auto l = llamaCpp(); !l) return Fail(l.error());
  return Ok();
}

Result<std::vector<std::string>> LoraTrainer::Command(const std::string& script, const TrainRequest& req) const {
  auto b = BaseOf(req.Base);
  if (!b) return Failf("no weights known for base {}", base::Quote(req.Base));
  auto u = uv();
  if (!u) return Fail(u.error());
  auto l = llamaCpp();
  if (!l) return Fail(l.error());
  // One element per argument, with no shell between, so a path with blanks stays whole. The
  // "--out" folder has to remain the "lora" folder that `Train` passes to `readAdapter`.
  std::vector<std::string> args = {*u,          "run",         "--python",    "3.12",     script,
                                   "--train",   req.TrainFile, "--holdout",   req.HoldoutFile,
                                   "--base-hf", b->HF,         "--ollama-base", b->Ollama, "--out",
                                   base::Join(req.OutDir, "lora"), "--llama-cpp", *l};
  // Lowers the priority of the run when `nice` is found: the command then starts with its path,
  // "-n" and "10". Without it the command runs unchanged.
  if (std::string nice = LookPath("nice"); !nice.empty()) args.insert(args.begin(), {nice, "-n", "10"});
  return args;
}

Result<Artifact> LoraTrainer::Train(const Context& ctx, const TrainRequest& req) {
  // An empty optional counts as no objection; only a contained error stops the run.
  if (auto r = Ready(); r && !*r) return Fail(r->error());
  if (auto w = writeWhole(req.OutDir, "train_adapter.py", embedded::train_adapter_py); !w) return Fail(w.error());
  auto args = Command(base::Join(req.OutDir, "train_adapter.py"), req);
  if (!args) return Fail(args.error());
  auto out = base::MkdirAllBeneath(req.OutDir, "", 0700);
  if (!out) return Fail(out.error());
  // Opened relative to the directory handle, and with `O_NOFOLLOW` a symbolic link named train.log
  // is refused. Each run starts the log afresh.
  base::Fd log(::openat(out->get(), "train.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!log) return Fail(ErrnoError("open", base::Join(req.OutDir, "train.log"), errno));
  const Error failed("training failed, see train.log in the job folder");
  // The child dies with the job's task and its context; its output goes to
  // the log through us, so the log keeps at most kMaxTrainLog bytes.
  auto child = proc::Start(ctx, proc::Command{.argv = *args, .dir = req.OutDir}, proc::ReadToItsEnd());
  if (!child) {
    // The caller gets the general message, which points to the log, so the actual reason has to be
    // written there first.
    const std::string why = child.error().Message() + "\n";
    (void)base::WriteAllOrErrno(log.get(), why);
    return Fail(failed);
  }
  size_t written = 0;
  while (true) {
    auto chunk = child->ReadStdout();
    if (!chunk || chunk->empty()) break;
    // The inner `min` keeps the subtraction from wrapping below zero. With 10 bytes of room left
    // and a chunk of 4096, 10 are written; after that `take` is 0 but reading goes on, because a
    // child whose output nobody drains would block.
    const size_t take = std::min(chunk->size(), kMaxTrainLog - std::min(written, kMaxTrainLog));
    if (take > 0 && base::WriteAllOrErrno(log.get(), std::string_view(chunk->data(), take)) == 0) written += take;
  }
  auto st = child->Wait();
  // A cancelled run fails even if the child managed to exit with 0.
  if (!st || st->exit_code != 0 || ctx.Done()) return Fail(failed);
  return readAdapter(base::Join(req.OutDir, "lora"));
}

// Reads at most 1 MiB of receipt, then finds and hashes the file it names. The hash and size in
// the result come from that reading, not from the receipt.
Result<Artifact> readAdapter(const std::string& folder) {
  auto data = base::ReadFileBeneath(folder, "adapter.json", size_t{1} << 20);
  if (!data) return Fail(Error("the trainer left no adapter.json"));
  auto j = base::Unmarshal(*data);
  const Json* stub = j && j->is_object() ? j->find("stub") : nullptr;
  const Json* gguf = j && j->is_object() ? j->find("gguf") : nullptr;
  const Json* sum = j && j->is_object() ? j->find("ggufSha256") : nullptr;
  // `stub` and `ggufSha256` may be absent or null, but `gguf` has to be a string. The test below
  // relies on `ok` coming first, since `gguf` may still be a null pointer.
  const bool ok = j && j->is_object() && (stub == nullptr || stub->is_bool() || stub->is_null()) &&
                  gguf != nullptr && gguf->is_string() && (sum == nullptr || sum->is_string() || sum->is_null());
  if (!ok || (stub != nullptr && stub->as_bool()) || gguf->as_string().empty()) {
    return Fail(Error("the trainer's adapter.json is not a real adapter"));
  }
  // Keeps only the last part of the path, so "../other/model.gguf" is looked up as "model.gguf"
  // inside `folder`. Names that would stand for a directory are refused.
  const std::string name = base::Base(gguf->as_string());
  if (name.empty() || name == "." || name == ".." || name == "/") return Fail(Error("the trainer left no adapter GGUF"));
  // `O_NONBLOCK` keeps the open from waiting forever if the name turns out to be a FIFO without a
  // writer.
  auto fd = base::OpenBeneath(folder, name, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(Error("the trainer left no adapter GGUF"));
  auto read = base::Sha256ReadToEnd(fd->get(), name);
  if (!read) return Fail(read.error());
  // A receipt without a hash skips the comparison; one with a hash has to match the file exactly.
  const std::string want = sum != nullptr && sum->is_string() ? sum->as_string() : "";
  if (!want.empty() && want != read->sha256) return Fail(Error("the adapter GGUF does not match its receipt"));
  return Artifact{.path = base::Join(folder, name), .sha256 = read->sha256, .bytes = read->size, .stub = false};
}

// ---- a job ----

Job run(const Context& ctx, const std::string& dir, const std::vector<Example>& examples, Teacher& teacher,
        Trainer& trainer, const std::function<base::Time()>& now, Job job) {
  // Edits the local `job` and returns a copy, so the `labeled` and `skipped` counts reached so far
  // are kept in the failed record.
  auto fail = [&](std::string why) {
    job.state = "failed";
    job.error = std::move(why);
    job.updated = now().UTC();
    return job;
  };
  std::vector<Json> train, held;
  // Takes a copy on purpose: labels from the teacher go into this run's files and leave the
  // caller's examples as they were.
  for (Example e : examples) {
    // Looked at before each example, so a cancelled job stops before asking the teacher again.
    if (auto err = ctx.Err()) return fail(err->Message());
    // Only the training side is sent to the teacher. A held-out example without a label is dropped
    // by the status test below.
    if (e.split == "train" && e.status != "ready") {
      auto label = teacher.Label(ctx, e);
      // One failed or blank answer costs one example, not the job.
      if (!label || base::TrimSpaceView(*label).empty()) {
        ++job.skipped;
        continue;
      }
      e.label = base::TrimSpace(*label);
      e.labelFrom = "teacher";
      e.status = "ready";
      ++job.labeled;
    }
    if (e.status != "ready") continue;
    (e.split == "train" ? train : held).push_back(rowOf(e));
  }
  // An empty holdout file is accepted; an empty training file is not.
  if (train.empty()) return fail("nothing to learn from yet: no example has a label");
  const std::string folder = "jobs/" + job.id;
  // Both files are written before `Train` is called, because the trainer receives only their
  // paths.
  if (auto w = writeWhole(dir, folder + "/train.jsonl", jsonLines(train)); !w) return fail(w.error().Message());
  if (auto w = writeWhole(dir, folder + "/holdout.jsonl", jsonLines(held)); !w) return fail(w.error().Message());
  job.trained = static_cast<int64_t>(train.size());
  const std::string out = base::Join(dir, "jobs", job.id);
  auto art = trainer.Train(ctx, TrainRequest{.JobID = job.id,
                                             .Base = job.base,
                                             .TrainFile = base::Join(out, "train.jsonl"),
                                             .HoldoutFile = base::Join(out, "holdout.jsonl"),
                                             .Rows = job.trained,
                                             .OutDir = out});
  if (!art) return fail(art.error().Message());
  // Set only once the trainer has returned an artifact, so a "ready" job from here always carries
  // one.
  job.state = "ready";
  job.artifact = *art;
  job.updated = now().UTC();
  return job;
}

}  // namespace qvl::features::tune
