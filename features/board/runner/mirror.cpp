/*
 * Keeps the task files of a working copy and a board on the control plane in step, one pass at a
 * time. MirrorTasks reads the files through ReadTaskCards, derives the board id from their
 * commonest key prefix, fetches the cards and compares content hashes of file, card and the last
 * pass's record. Depending on which side moved, it sends the card, rewrites the file or reports a
 * divergence, then writes files for cards that have none. The record must be loaded before
 * comparing and saved afterwards. A dry pass writes nothing, and a pull pass sends no card.
 */
#include "features/board/runner/mirror.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <set>

#include "features/board/runner/internal/taskcards/taskfile.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::features::board {

namespace {

using base::Json;
namespace tc = taskcards;

// The most of the base file that is read.
constexpr size_t kMaxBaseFile = size_t{8} << 20;
constexpr std::string_view kDiverged =
    "both the file and the board card changed since the last pass: open both, keep one, and the next pass follows it";

// git's output trimmed, or "" when the command fails.
std::string gitLine(const Context& ctx, runnerkit::Machine& m, const std::string& folder,
                    std::vector<std::string> args) {
  auto out = m.Git(ctx, folder, std::move(args));
  return out ? base::TrimSpace(*out) : std::string();
}

// Either err is set and status stays 0, or the call was answered and status and body hold the
// reply. ok2xx is therefore false both for a call that failed and for an answer such as 404.
struct Call {
  int status = 0;
  std::string body{};
  std::optional<Error> err{};
  [[nodiscard]] bool ok2xx() const { return !err && status >= 200 && status < 300; }
};

// One control-plane call of the mirror, marked as the tasks agent's.
Call cloudCall(const Context& ctx, runnerkit::Machine& m, std::string_view method, std::string_view path,
               std::optional<Json> body) {
  net::Header h;
  h.Set("X-QVL-Agent", "qvl-tasks");
  const runnerkit::CloudBody b = body ? runnerkit::CloudBody::JSON(std::move(*body)) : runnerkit::CloudBody{};
  auto r = m.Cloud().Do(ctx, method, path, b, &h);
  if (!r) return Call{.status = 0, .body = {}, .err = r.error()};
  return Call{.status = r->status, .body = std::move(r->body), .err = std::nullopt};
}

std::string words(const Call& c) { return BoardWords(c.status, c.body, c.err ? &*c.err : nullptr); }

bool archived(const Json& card) {
  const Json* at = card.find("archivedAt");
  return at != nullptr && at->is_number() && at->as_double() > 0;
}

// Creates what the board lacks and leaves what exists alone, so it can run on each pass and can
// finish a board whose creation stopped halfway. It stops at the first failure. The board goes
// first, because the columns name it in boardId.
Result<> ensureTaskBoard(const Context& ctx, runnerkit::Machine& m, const std::string& boardID,
                         const std::string& prefix, const std::string& folderName, int64_t now) {
  Call tree = cloudCall(ctx, m, "GET", "/api/board/tree", std::nullopt);
  if (tree.err || tree.status != 200) return Failf("read boards: {}", words(tree));
  auto doc = base::Unmarshal(tree.body);
  if (!doc) return Fail(Wrap(doc.error(), "read boards"));
  std::set<std::string> ids;
  for (const char* list : {"boards", "columns"}) {
    for (const Json& e : (*doc)[list].as_array()) {
      if (std::string id = e.value("id", ""); !id.empty()) ids.insert(std::move(id));
    }
  }
  if (!ids.contains(boardID)) {
    Json board{{"id", boardID},
               {"title", "Tasks · " + folderName},
               {"keyPrefix", prefix},
               {"createdAt", now},
               {"updatedAt", now}};
    Call put = cloudCall(ctx, m, "PUT", "/api/board/boards", Json{{"board", board}});
    if (!put.ok2xx()) return Failf("create board: {}", words(put));
  }
  int64_t ord = 0;
  for (const tc::TaskColumn& col : tc::TaskColumns()) {
    const std::string id = boardID + ":" + std::string(col.id);
    if (!ids.contains(id)) {
      Json column{{"id", id},           {"boardId", boardID}, {"title", col.title}, {"role", col.role},
                  {"ord", ord},         {"createdAt", now},   {"updatedAt", now}};
      Call put = cloudCall(ctx, m, "PUT", "/api/board/columns", Json{{"column", column}});
      if (!put.ok2xx()) return Failf("create column {}: {}", col.title, words(put));
    }
    // Counts existing columns too, so a column that is put back takes its proper place: if just
    // the third is gone, it is created with ord 2.
    ++ord;
  }
  return Ok();
}

Result<std::map<std::string, Json>> readBoardCards(const Context& ctx, runnerkit::Machine& m,
                                                   const std::string& boardID) {
  Call got = cloudCall(ctx, m, "GET", "/api/board/" + net::PathEscape(boardID) + "/cards?since=0", std::nullopt);
  if (got.err || got.status != 200) return Failf("read cards: {}", words(got));
  auto doc = base::Unmarshal(got.body);
  if (!doc) return Fail(Wrap(doc.error(), "read cards"));
  std::map<std::string, Json> cards;
  for (const Json& c : (*doc)["cards"].as_array()) {
    if (std::string id = c.value("id", ""); !id.empty() && c.is_object()) cards.emplace(std::move(id), c);
  }
  return cards;
}

// The tasks folder, open for the *At writers.
Result<base::Fd> tasksDir(const std::string& folder) {
  return base::OpenBeneath(folder, kTasksDir, O_RDONLY | O_DIRECTORY);
}

// The file name of a task path ".quorvel/tasks/<name>".
std::string fileName(std::string_view path) { return std::string(path.substr(kTasksDir.size() + 1)); }

// A task file past kMaxTaskFile is not read back: written from a card, its
// task would fail every later pass and never reach the board again.
Result<> fitsTaskFile(std::string_view bytes) {
  if (bytes.size() <= kMaxTaskFile) return Ok();
  return Failf("the task file would be {} bytes, more than the {} a reader takes: nothing is written", bytes.size(),
               kMaxTaskFile);
}

// Writes a task file for each live card of this prefix that no local task has. taskKeys must hold
// the keys of all tasks read, skipped ones too, or a card with a file would be taken for a new
// one. Archived cards are left out, else finished work would come back. No hash is recorded here;
// the next pass finds the new file and compares it.
void pullBoardCards(const std::string& folder, const std::string& prefix, const std::map<std::string, const Json*>& byKey,
                    const std::set<std::string>& taskKeys, bool dry, TaskBoardReply& reply) {
  for (const auto& [key, card] : byKey) {
    if (taskKeys.contains(key) || !base::HasPrefix(key, prefix + "-") || archived(*card)) continue;
    auto file = tc::TaskFileFromCard(*card);
    if (!file) continue;
    if (auto fits = fitsTaskFile(file->bytes); !fits) {
      reply.Failed.push_back(TaskBoardFail{.Key = key, .Error = fits.error().Message()});
      continue;
    }
    if (!dry) {
      auto dir = tasksDir(folder);
      Result<> made = dir ? base::CreateFileAt(dir->get(), fileName(file->path), file->bytes, 0644)
                          : Result<>(Fail(dir.error()));
      if (!made) {
        reply.Failed.push_back(TaskBoardFail{.Key = key, .Error = made.error().Message()});
        continue;
      }
    }
    reply.Pulled.push_back(key);
  }
}

}  // namespace

// A folder that cannot be opened or listed leaves configured false, which MirrorTasks answers with
// 404. An empty folder does set it, and the pass then ends with 422 for want of a key prefix.
TasksAnswer ReadTaskCards(const Context& ctx, runnerkit::Machine& m, const std::string& folder) {
  TasksAnswer a;
  auto dir = tasksDir(folder);
  if (!dir) return a;
  auto entries = base::EntriesAt(dir->get());
  if (!entries) return a;
  a.configured = true;
  const tc::GitFacts facts = tc::ParseGitFacts(
      gitLine(ctx, m, folder, {"for-each-ref", "--format=%(refname:short)", "refs/heads/task", "refs/remotes/origin/task"}),
      gitLine(ctx, m, folder, {"rev-list", "refs/heads/main"}),
      gitLine(ctx, m, folder, {"log", "--all", "--grep", "^Task: ", std::string(tc::kTaskLogFormat)}));
  for (const base::TypedEntry& e : *entries) {
    if (e.type == DT_DIR || !base::HasSuffix(e.name, ".md") || e.name == "README.md") continue;
    // Only regular files beneath the copy are read; a link out is not.
    auto text = base::ReadFileBeneath(folder, std::string(kTasksDir) + "/" + e.name, kMaxTaskFile);
    if (!text) continue;
    tc::TaskCard c = tc::ParseTaskCard(*text, e.name.substr(0, e.name.size() - 3));
    c.Path = std::string(kTasksDir) + "/" + e.name;
    c.Branch = "task/" + c.Key;
    c.Stage = tc::StageOf(c, facts);
    c.Waiting = c.Stage == "in_review" || c.Stage == "merged";
    a.tasks.push_back(std::move(c));
  }
  std::stable_sort(a.tasks.begin(), a.tasks.end(), [](const tc::TaskCard& x, const tc::TaskCard& y) {
    // Keys compare as text, so within one stage QV-10 comes before QV-2.
    const int rx = tc::StageRank(x.Stage), ry = tc::StageRank(y.Stage);
    if (rx != ry) return rx < ry;
    return x.Key < y.Key;
  });
  return a;
}

Json ToJSON(const TaskBoardFail& f) {
  static constexpr auto kFields =
      base::JsonFields(base::Key("key", &TaskBoardFail::Key), base::Key("error", &TaskBoardFail::Error));
  return base::EncodeFields(f, kFields);
}

Json ToJSON(const TaskBoardReply& r) {
  using R = TaskBoardReply;
  static constexpr auto kFields = base::JsonFields(
      base::Key("board", &R::Board), base::Key("prefix", &R::Prefix), base::Key("dry", &R::Dry),
      base::Key("created", &R::Created), base::Key("updated", &R::Updated), base::Key("unchanged", &R::Unchanged),
      base::OmitEmpty("skipped", &R::Skipped), base::Key("pulled", &R::Pulled), base::Key("edited", &R::Edited),
      base::OmitEmpty("diverged", &R::Diverged), base::OmitEmpty("unsent", &R::Unsent),
      base::OmitEmpty("pull", &R::Pull), base::OmitEmpty("failed", &R::Failed));
  return base::EncodeFields(r, kFields);
}

// Picks the prefix with the highest count: QV-1, QV-2 and OPS-7 give QV, with 2 against 1. Keys
// without a prefix are not counted, and when none has one the result is empty, which MirrorTasks
// refuses.
std::string TaskKeyPrefix(const std::vector<std::string>& keys) {
  std::map<std::string, int> count;
  for (const std::string& k : keys) {
    if (std::string p = tc::KeyPrefix(k); !p.empty()) ++count[p];
  }
  std::string best;
  int most = 0;
  for (const auto& [p, n] : count) {  // ascending, so a tie keeps the smaller
    if (n > most) {
      best = p;
      most = n;
    }
  }
  return best;
}

std::string BoardWords(int status, std::string_view reply, const Error* err) {
  if (err != nullptr) return err->Message();
  // What the control plane said is its text, not ours: a credential it
  // echoes back is hidden before the words are shown or stored.
  const std::string code = std::to_string(status);
  if (auto doc = base::Unmarshal(reply); doc && doc->is_object()) {
    const std::string e = doc->value("error", ""), msg = doc->value("message", "");
    if (!e.empty() || !msg.empty()) return secretmask::Mask(base::TrimSpace(code + " " + e + " " + msg)).text;
  }
  // Masked before it is cut, so a credential that runs past the cut shows
  // none of its head, too short for the mask to know on its own.
  std::string body = secretmask::Mask(base::TrimSpace(reply)).text;
  if (body.size() > 200) body.resize(base::CharStart(body, 200));
  return code + " " + body;
}

// The record lives under the home directory, one file per working copy, named by 8 bytes of the
// digest of the folder's path, 16 hex digits. Hashing the absolute path lets a relative and an
// absolute spelling share a record, while a copy moved elsewhere starts a new one. An empty result
// means no home was found, and then nothing is loaded or saved.
std::string TaskBasePath(const std::string& folder) {
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return "";
  auto abs = base::Abs(folder);
  const std::string digest = base::Sha256(abs ? *abs : folder).substr(0, 8);
  return base::Join(homedir::ProductHome(*home), "tasks-board", base::HexEncode(digest) + ".json");
}

// Maps a card id to the content hash that file and board last agreed on. A record that does not
// exist gives an empty map, as on a first pass. One that cannot be read or parsed is an error,
// because the caller must not mistake it for a first pass.
Result<std::map<std::string, std::string>> LoadTaskBase(const std::string& folder) {
  std::map<std::string, std::string> out;
  const std::string path = TaskBasePath(folder);
  if (path.empty()) return out;
  auto text = base::ReadFileLimit(path, kMaxBaseFile);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return out;
    return Fail(text.error());
  }
  auto doc = base::Unmarshal(*text);
  if (!doc) return Fail(Wrap(doc.error(), path));
  if (!doc->is_object()) return Failf("{}: the document is {}, not an object", path, doc->type_name());
  for (const auto& [id, hash] : doc->items()) {
    if (hash.is_string()) out[id] = hash.as_string();
  }
  return out;
}

// Failures are not reported, since the pass itself is already done. A card that was sent has equal
// hashes on both sides next time, and in that case the record is not consulted.
void SaveTaskBase(const std::string& folder, const std::map<std::string, std::string>& base) {
  const std::string path = TaskBasePath(folder);
  if (path.empty()) return;
  if (!base::MkdirAll(base::Dir(path), 0700)) return;
  (void)base::WriteFileAtomic(path, base::Marshal(Json(base)), 0600);
}

MirrorOutcome MirrorTasks(const Context& ctx, runnerkit::Machine& m, const std::string& folder, bool dry, bool pull,
                          int64_t nowMs, TaskBoardReply& reply) {
  TasksAnswer tasks = ReadTaskCards(ctx, m, folder);
  if (!tasks.configured) {
    return {.status = 404, .code = "no_tasks", .error = "this working copy has no " + std::string(kTasksDir)};
  }
  std::vector<std::string> allKeys;
  for (const tc::TaskCard& t : tasks.tasks) allKeys.push_back(t.Key);
  const std::string prefix = TaskKeyPrefix(allKeys);
  if (prefix.empty()) return {.status = 422, .code = "no_board_keys", .error = "no task key looks like PREFIX-N"};
  const std::string boardID = "board:tasks-" + base::ToLower(prefix);
  reply = TaskBoardReply{};
  reply.Board = boardID;
  reply.Prefix = prefix;
  reply.Dry = dry;
  reply.Pull = pull;
  // Must stay ahead of the cloud calls below: tasks in a closed zone may not be sent, and a dry
  // pass is refused as well.
  if (!m.MayLeave(runnerkit::kKindNotes, folder)) {
    return {.status = 403,
            .code = "zone_closed",
            .error = "this working copy is in a closed zone: its tasks do not leave the machine"};
  }
  if (auto linked = m.Cloud().Linked(); !linked) {
    return {.status = 409, .code = "device_not_linked", .error = linked.error().Message()};
  }
  // A dry or pull pass must leave the control plane as it is, so it creates no board or column.
  if (!dry && !pull) {
    if (auto made = ensureTaskBoard(ctx, m, boardID, prefix, base::Base(folder), nowMs); !made) {
      return {.status = 502, .code = "board_failed", .error = made.error().Message()};
    }
  }
  auto cards = readBoardCards(ctx, m, boardID);
  if (!cards) return {.status = 502, .code = "board_failed", .error = cards.error().Message()};

  // The pointers refer into cards, which must stay alive and unchanged while they are used. If two
  // cards share a key, the one with the smaller id is kept, since cards is walked in id order and
  // emplace does not overwrite.
  std::map<std::string, const Json*> byKey;
  for (const auto& [id, card] : *cards) {
    if (std::string key = card.value("key", ""); !key.empty()) byKey.emplace(std::move(key), &card);
  }
  const std::set<std::string> taskKeys(allKeys.begin(), allKeys.end());
  // A base that is there but does not read is not an empty one: read as
  // empty, every card the board changed would lose to its file, and the
  // rewrite would drop the record for good.
  auto loaded = LoadTaskBase(folder);
  if (!loaded) {
    return {.status = 500,
            .code = "base_unreadable",
            .error = "the record of the last pass cannot be read, so nothing was mirrored: " +
                     loaded.error().Message() + "; move that file away to start afresh (the task files then win)"};
  }
  const std::map<std::string, std::string> base = std::move(*loaded);
  std::map<std::string, std::string> settled;

  for (tc::TaskCard& task : tasks.tasks) {
    const std::string& key = task.Key;
    if (!base::HasPrefix(key, prefix + "-")) {
      reply.Skipped.push_back(key);
      continue;
    }
    auto text = base::ReadFileBeneath(folder, task.Path, kMaxTaskFile);
    if (!text) {
      reply.Failed.push_back(TaskBoardFail{.Key = key, .Error = text.error().Message()});
      continue;
    }
    std::string body = tc::TaskFileBody(*text);
    const std::string cardID = task.CardID.empty() ? "card:task:" + key : task.CardID;
    auto found = cards->find(cardID);
    const Json* existing = found == cards->end() ? nullptr : &found->second;
    // The key is already held by a card with another id, for example card:9 where card:task:QV-3
    // was expected. Sending ours would put two cards with one key on the board, so this check
    // comes before any write. If the other card is archived and the task is dropped, there is no
    // live work to confuse, and the task is just skipped.
    if (auto other = byKey.find(key); other != byKey.end() && other->second->value("id", "") != cardID) {
      const Json& card = *other->second;
      if (archived(card) && task.Stage == "dropped") {
        reply.Skipped.push_back(key);
      } else {
        reply.Failed.push_back(TaskBoardFail{
            .Key = key,
            .Error = "key_collision: the board already has another card " + key + " (" +
                     base::Quote(card.value("title", "")) + ", " + card.value("id", "") +
                     "); the file and the card are different work, rename one"});
      }
      continue;
    }
    // Captures by reference, so the second call, made after a board edit was taken over, sees the
    // new title and body. The id is set here so that the card is stored under the same id that the
    // record uses.
    auto build = [&] {
      tc::BuiltCard b = tc::TaskBoardCard(boardID, existing, nowMs, task, body);
      b.card["id"] = cardID;
      return b;
    };
    tc::BuiltCard built = build();
    std::string fileHash = tc::TaskContentHash(tc::TaskContentOf(built.card));
    bool edited = false;
    std::string boardHash;
    if (existing != nullptr) {
      const tc::TaskContent boardContent = tc::TaskContentOf(*existing);
      boardHash = tc::TaskContentHash(boardContent);
      // The record decides which side moved. With h1 recorded, file h2 and board h1 send the file;
      // file h1 and board h2 rewrite the file; file h2 and board h3 are a divergence. With nothing
      // recorded the file wins.
      auto baseHash = base.find(cardID);
      if (fileHash == boardHash) {
        // Same content: only a column or archive mark may still move.
      } else if (baseHash == base.end() || baseHash->second == boardHash) {
        // The file moved: its card goes to the board below.
      } else if (baseHash->second == fileHash) {
        const std::string next = tc::TaskFileWithContent(*text, boardContent);
        if (auto fits = fitsTaskFile(next); !fits) {
          reply.Failed.push_back(TaskBoardFail{.Key = key, .Error = fits.error().Message()});
          continue;
        }
        if (!dry) {
          auto dir = tasksDir(folder);
          Result<> wrote =
              dir ? base::WriteFileAt(dir->get(), fileName(task.Path), next, 0644) : Result<>(Fail(dir.error()));
          if (!wrote) {
            reply.Failed.push_back(TaskBoardFail{.Key = key, .Error = wrote.error().Message()});
            continue;
          }
        }
        reply.Edited.push_back(key);
        // The card is rebuilt from the merged text, so the old file content is not sent back over
        // the board's edit. A dry pass goes the same way on the text in memory, without the write.
        task.Title = boardContent.Title;
        body = tc::TaskFileBody(next);
        built = build();
        fileHash = tc::TaskContentHash(tc::TaskContentOf(built.card));
        edited = true;
      } else {
        // Neither side is touched and no hash is settled, so the next pass compares against the
        // same record and reports the task again until the two agree or one returns to the
        // recorded content.
        reply.Diverged.push_back(TaskBoardFail{.Key = key, .Error = std::string(kDiverged)});
        continue;
      }
    }
    if (pull) {
      // Just equal content is settled here. Recording the hash of an unsent file would make the
      // board's older text look like a board edit on the next pass, and the file would be
      // overwritten with it.
      if (existing != nullptr && fileHash == boardHash) {
        settled[cardID] = fileHash;
        if (!edited) ++reply.Unchanged;
      } else {
        reply.Unsent.push_back(key);
      }
      continue;
    }
    settled[cardID] = fileHash;
    if (!built.changed) {
      ++reply.Unchanged;
      continue;
    }
    std::vector<std::string>& into = existing != nullptr ? reply.Updated : reply.Created;
    if (dry) {
      into.push_back(key);
      continue;
    }
    Call put = cloudCall(ctx, m, "PUT", "/api/board/cards", Json{{"card", built.card}});
    if (put.ok2xx()) {
      into.push_back(key);
    } else {
      reply.Failed.push_back(TaskBoardFail{.Key = key, .Error = words(put)});
      // The board still has its old content. With the new hash kept, the next pass would take that
      // content for a board edit and write it over the file; without it the earlier record stands
      // and the card is sent again.
      settled.erase(cardID);
    }
  }
  pullBoardCards(folder, prefix, byKey, taskKeys, dry, reply);
  if (!dry) {
    // Starts from the old record, so tasks that were skipped, failed or diverged keep their last
    // agreed hash, and settled replaces just its own entries.
    std::map<std::string, std::string> next = base;
    for (const auto& [id, hash] : settled) next[id] = hash;
    SaveTaskBase(folder, next);
  }
  return {};
}

}  // namespace qvl::features::board
