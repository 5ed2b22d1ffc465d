/*
 * Keeps chats as JSON-lines files and turns them into chats, summaries and JSON replies. Put
 * checks a chat, merges in what the header of the replaced file said, and writes the result of
 * EncodeChatFile. Get and List go the other way through readFile and ReadChatBytes, and Branch is
 * built from Get and Put alone. An id becomes a file name, so every store call that takes one
 * passes it through ValidID before touching the disk. Reading is lenient about messages but not
 * about the header, which must decode and name the expected id.
 */
#include "runner/internal/qorchats/qorchats.hpp"

#include <algorithm>
#include <utility>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"

namespace qvl::qorchats {

using base::Json;

namespace {
// Files are read without strict, so a key that no field names does not make a stored chat
// unreadable; strict refuses such a key.
constexpr base::MapRules kFileRules{};
constexpr base::MapRules kStrictRules{.strict = true};
}  // namespace

constexpr auto kOriginFields =
    base::JsonFields(base::Key("agent", &Origin::Agent), base::Key("sessionId", &Origin::SessionID),
                     base::Key("file", &Origin::File), base::Key("adoptedAt", &Origin::AdoptedAt));
Result<> FromJSON(const Json& v, Origin& o) { return base::DecodeFields(v, o, "Origin", kOriginFields, kFileRules); }

constexpr auto kParentFields = base::JsonFields(base::Key("chatId", &Parent::ChatID), base::Key("turn", &Parent::Turn),
                                                base::Key("at", &Parent::At));
Result<> FromJSON(const Json& v, Parent& p) { return base::DecodeFields(v, p, "Parent", kParentFields, kFileRules); }

namespace {

constexpr std::string_view kExt = ".jsonl";

// The first line of a chat file: its format version, then the chat's own
// members but its messages. The version is checked to be a number and not
// used further.
constexpr auto kHeaderFields =
    base::JsonFields(base::Key("id", &Chat::ID), base::Key("title", &Chat::Title),
                     base::Key("project", &Chat::Project), base::Key("created", &Chat::Created),
                     base::Key("updated", &Chat::Updated), base::Key("origin", &Chat::Origin),
                     base::Key("parent", &Chat::Parent), base::Key("sync", &Chat::Sync));

std::string fileName(std::string_view id) { return std::string(id) + std::string(kExt); }

// Appends without looking for an existing key: each key must be put once, and the order of the
// calls is the order in the output.
void put(Json& obj, std::string_view key, Json v) { obj.items().emplace_back(std::string(key), std::move(v)); }

std::string timeText(base::Time t) { return base::FormatRFC3339Nano(t); }

// Whether another value follows at `pos`: the next non-blank byte exists
// and does not close a container.
bool more(std::string_view data, size_t& pos) {
  // Moves the caller's `pos` past the blanks, so the next decode starts right at the value. A
  // stray "]" or "}" ends the chat quietly, like the end of the data.
  while (pos < data.size() && (data[pos] == ' ' || data[pos] == '\t' || data[pos] == '\n' || data[pos] == '\r')) {
    ++pos;
  }
  return pos < data.size() && data[pos] != ']' && data[pos] != '}';
}

// The chat the header at the start of `data` opens, without messages.
Result<Chat> decodeHeader(std::string_view data, size_t* end) {
  auto v = base::DecodeFirst(data, data.size() + 1, end);
  if (!v) return Fail(v.error());
  Chat c;
  int64_t version = 0;
  base::ObjectMapper m(*v, "header", kFileRules);
  m.Map("v", version);
  if (auto r = base::MapFields(m, c, kHeaderFields).Done(); !r) return Fail(r.error());
  return c;
}

// The size a message adds to its chat.
size_t weight(const Message& m) { return m.Text.size() + m.Model.size() + m.Shown.size() + kMessageOverhead; }

Result<std::string> readFile(const std::string& dir, std::string_view id) {
  auto data = base::ReadFileBeneath(dir, fileName(id), kFileLimit);
  // Only a missing file becomes ErrNotFound; other failures keep their own error. Branch depends
  // on the difference to tell a free id from a file it cannot read.
  if (!data && Is(data.error(), ErrNotExist)) return Fail(Error(ErrNotFound));
  return data;
}

}  // namespace

// ---- JSON ----

constexpr auto kMessageFields = base::JsonFields(
    base::Key("role", &Message::Role), base::Key("text", &Message::Text), base::OmitEmpty("at", &Message::At),
    base::OmitEmpty("service", &Message::Service), base::OmitEmpty("model", &Message::Model),
    base::OmitEmpty("shown", &Message::Shown));

Result<> ReadMessage(const Json& v, Message& msg, bool strict) {
  // ReadChatBytes asks for the lenient rules, because there a refused key would cut the chat off
  // at that message.
  return base::DecodeFields(v, msg, "Message", kMessageFields, strict ? kStrictRules : kFileRules);
}

Json MessageJSON(const Message& m) { return base::EncodeFields(m, kMessageFields); }

Json OriginJSON(const Origin& o) {
  Json j = Json::object();
  if (!o.Agent.empty()) put(j, "agent", o.Agent);
  if (!o.SessionID.empty()) put(j, "sessionId", o.SessionID);
  if (!o.File.empty()) put(j, "file", o.File);
  if (!o.AdoptedAt.IsZero()) put(j, "adoptedAt", timeText(o.AdoptedAt));
  return j;
}

Json ParentJSON(const Parent& p) {
  Json j = Json::object();
  if (!p.ChatID.empty()) put(j, "chatId", p.ChatID);
  // Written even when 0, since 0 is a valid turn: a branch that copied just the first message.
  put(j, "turn", p.Turn);
  if (!p.At.IsZero()) put(j, "at", timeText(p.At));
  return j;
}

namespace {

// The keys a header, a chat and a summary share, up to "created" and
// "updated".
void headKeys(Json& j, const std::string& id, const std::string& title, const std::string& project,
              base::Time created, base::Time updated) {
  // Id and both times are always written. The shared keys are split into a head and a tail so that
  // SummaryJSON can put "count" and "preview" between them.
  put(j, "id", id);
  if (!title.empty()) put(j, "title", title);
  if (!project.empty()) put(j, "project", project);
  put(j, "created", timeText(created));
  put(j, "updated", timeText(updated));
}

void tailKeys(Json& j, const Origin& o, const Parent& p, const std::string& sync) {
  if (!o.Empty()) put(j, "origin", OriginJSON(o));
  if (!p.Empty()) put(j, "parent", ParentJSON(p));
  put(j, "sync", sync);
}

}  // namespace

Json ChatJSON(const Chat& c) {
  Json j = Json::object();
  headKeys(j, c.ID, c.Title, c.Project, c.Created, c.Updated);
  tailKeys(j, c.Origin, c.Parent, c.Sync);
  Json msgs = Json::array();
  msgs.as_array().reserve(c.Messages.size());
  for (const auto& m : c.Messages) msgs.push_back(MessageJSON(m));
  put(j, "messages", std::move(msgs));
  return j;
}

Json SummaryJSON(const Summary& s) {
  Json j = Json::object();
  headKeys(j, s.ID, s.Title, s.Project, s.Created, s.Updated);
  put(j, "count", s.Count);
  if (!s.Preview.empty()) put(j, "preview", s.Preview);
  tailKeys(j, s.Origin, s.Parent, s.Sync);
  return j;
}

// ---- rules ----

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > kMaxIDLength) return false;
  // Plain ASCII ranges, so the locale plays no part. Without dots and slashes, an id such as
  // "../x" can never lead out of the chats folder.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string Squeeze(std::string_view text) {
  std::string out = base::Join(base::Fields(text), " ");
  // Counts characters, not bytes: 120 stay as they are, while 121 become 119 plus the ellipsis,
  // 120 again. Text made only of blanks gives an empty string.
  if (base::RuneCount(out) <= 120) return out;
  return std::string(base::TruncateRunes(out, 119)) + "…";
}

Result<std::string> DefaultDir() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  // Only builds the path; the folder itself is created by the first Put that passes its checks.
  return base::Join(homedir::ProductHome(*home), "chats");
}

// ---- reading ----

Result<ReadOut> ReadChatBytes(std::string_view data, std::string_view id, bool keep_messages) {
  size_t pos = 0;
  auto h = decodeHeader(data, &pos);
  // Every header failure becomes the one error. Comparing the id catches a file copied or renamed
  // to another chat's name.
  if (!h || h->ID != id) return Fail(Error(ErrBadHeader));
  ReadOut out;
  Chat& c = out.chat;
  c = std::move(*h);
  // Anything but "shared", a missing or unknown value included, reads as "local", so a chat never
  // counts as shared by accident.
  c.Sync = c.Sync == "shared" ? "shared" : "local";
  bool previewed = false;
  while (more(data, pos)) {
    // `used` counts from the start of the substring, hence it is added to `pos` rather than
    // assigned.
    size_t used = 0;
    auto v = base::DecodeFirst(data.substr(pos), data.size() - pos + 1, &used);
    if (!v) break;
    pos += used;
    Message m;
    if (!ReadMessage(*v, m, /*strict=*/false)) break;
    // Counted whether or not messages are kept, so List gets the true number without holding the
    // texts.
    ++out.count;
    // Blank user messages are passed over and the search goes on; the first one with words settles
    // the preview.
    if (!previewed && m.Role == "user") {
      std::string s = Squeeze(m.Text);
      if (!s.empty()) {
        out.preview = std::move(s);
        previewed = true;
      }
    }
    // Must stay last in the loop, as the move empties the text the preview is taken from.
    if (keep_messages) c.Messages.push_back(std::move(m));
  }
  return out;
}

std::string EncodeChatFile(const Chat& c) {
  // JSON escapes line breaks inside strings, so every message stays on one line whatever its text
  // holds.
  const base::MarshalOptions opts{.escape_html = false};
  Json head = Json::object();
  put(head, "v", 1);
  headKeys(head, c.ID, c.Title, c.Project, c.Created, c.Updated);
  tailKeys(head, c.Origin, c.Parent, c.Sync);
  std::string out = base::Marshal(head, opts);
  out += '\n';
  for (const auto& m : c.Messages) {
    out += base::Marshal(MessageJSON(m), opts);
    out += '\n';
  }
  return out;
}

// ---- the store ----

base::Time Store::Now() const { return Clock ? Clock() : base::Time::Now().UTC(); }

Result<Chat> Store::Get(std::string_view id) const {
  if (!ValidID(id)) return Fail(Error(ErrBadID));
  auto data = readFile(Dir, id);
  if (!data) return Fail(data.error());
  auto got = ReadChatBytes(*data, id, /*keep_messages=*/true);
  if (!got) return Fail(got.error());
  // The chat is a member of the result, which a plain return would copy with all its messages.
  return std::move(got->chat);
}

Result<std::vector<Summary>> Store::List() const {
  std::vector<Summary> out;
  auto entries = base::ReadDir(Dir);
  if (!entries) {
    // The folder does not exist before the first chat is written, so this is a normal state.
    if (Is(entries.error(), ErrNotExist)) return out;
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    std::string_view name = e.name;
    if (!name.ends_with(kExt)) continue;
    // "c1.jsonl" gives "c1". A file named just ".jsonl" gives an empty id, which ValidID refuses.
    const std::string_view id = name.substr(0, name.size() - kExt.size());
    if (!ValidID(id)) continue;
    auto data = readFile(Dir, id);
    // One unreadable or damaged file is left out instead of failing the whole list.
    if (!data) continue;
    auto got = ReadChatBytes(*data, id, /*keep_messages=*/false);
    if (!got) continue;
    Chat& c = got->chat;
    out.push_back(Summary{.ID = std::move(c.ID),
                          .Title = std::move(c.Title),
                          .Project = std::move(c.Project),
                          .Created = c.Created,
                          .Updated = c.Updated,
                          .Count = got->count,
                          .Preview = std::move(got->preview),
                          .Origin = std::move(c.Origin),
                          .Parent = std::move(c.Parent),
                          .Sync = std::move(c.Sync)});
  }
  // Stable, so chats with equal times keep the order in which ReadDir gave them.
  std::stable_sort(out.begin(), out.end(), [](const Summary& a, const Summary& b) { return a.Updated > b.Updated; });
  return out;
}

Result<> Store::Put(const Chat& given) const {
  if (!ValidID(given.ID)) return Fail(Error(ErrBadID));
  // An empty sync is allowed: it asks to keep what the replaced file says.
  if (!given.Sync.empty() && given.Sync != "local" && given.Sync != "shared") return Fail(Error(ErrBadSync));
  size_t sum = 0;
  for (const auto& m : given.Messages) {
    if (m.Role != "user" && m.Role != "assistant") return Fail(Error(ErrBadRole));
    if (m.Model.size() > kMaxModelBytes) return Fail(Error(ErrModelTooLong));
    if (!m.Shown.empty() && m.Role != "user") return Fail(Error(ErrBadRole));
    sum += weight(m);
    // Checked after each message, so an oversized chat is refused without walking the rest.
    // Exactly kMaxChatBytes still passes.
    if (sum > kMaxChatBytes) return Fail(Error(ErrTooLarge));
  }
  // Comes after all checks, so a refused chat leaves neither a folder nor a file behind.
  if (auto r = base::MkdirAll(Dir, 0700); !r) return r;
  const base::Time now = Now();
  Chat c = given;
  c.Title = base::TrimSpace(given.Title);
  // The caller's "created" is not used: the time is now, or that of the replaced file below.
  c.Created = now;
  // What the replaced file said survives where the new chat is silent.
  if (auto data = base::ReadFileBeneath(Dir, fileName(given.ID), kFileLimit); data) {
    size_t end = 0;
    // A header that does not decode leaves nothing to keep, and the write goes on as for a new
    // chat. Title and project are not carried over, so leaving them empty clears them.
    if (auto h = decodeHeader(*data, &end); h) {
      if (!h->Created.IsZero()) c.Created = h->Created;
      if (c.Origin.Empty()) c.Origin = h->Origin;
      if (c.Parent.Empty()) c.Parent = h->Parent;
      if (c.Sync.empty()) c.Sync = h->Sync;
    }
  }
  c.Updated = now;
  // Also needed for a value taken from the old header, which decodeHeader returns as written,
  // possibly empty or unknown.
  c.Sync = c.Sync == "shared" ? "shared" : "local";
  return base::WriteFileAtomic(base::Join(Dir, fileName(c.ID)), EncodeChatFile(c), 0600);
}

Result<> Store::Delete(std::string_view id) const {
  if (!ValidID(id)) return Fail(Error(ErrBadID));
  // The content is not looked at, so a chat whose header Get refuses can still be deleted.
  auto r = base::Remove(base::Join(Dir, fileName(id)));
  if (!r && Is(r.error(), ErrNotExist)) return Fail(Error(ErrNotFound));
  return r;
}

Result<Chat> Branch(const Store& store, std::string_view source_id, int64_t turn, std::string_view new_id) {
  if (!ValidID(new_id)) return Fail(Error(ErrBadID));
  auto src = store.Get(source_id);
  if (!src) return Fail(src.error());
  // With three messages the turns 0 to 2 pass and 3 does not; a chat without messages has no turn
  // to branch at.
  if (turn < 0 || static_cast<uint64_t>(turn) >= src->Messages.size()) return Fail(Error(ErrTurnOutOfRange));
  // Only ErrNotFound means the id is free. Any other error, such as a damaged header, stops the
  // branch, because Put would replace that file.
  if (auto there = store.Get(new_id); there) {
    return Fail(Error(ErrExists));
  } else if (!Is(there.error(), ErrNotFound)) {
    return Fail(there.error());
  }
  // The origin is handed on, but the parent is always the direct source, even if that is a branch
  // itself. Sync is set outright, so a branch of a shared chat starts out local.
  Chat c{.ID = std::string(new_id),
         .Title = src->Title,
         .Project = src->Project,
         .Origin = src->Origin,
         .Parent = {.ChatID = src->ID, .Turn = turn, .At = store.Now()},
         .Sync = "local"};
  // The end of the range is exclusive, hence the + 1: turn 0 copies one message.
  c.Messages.assign(src->Messages.begin(), src->Messages.begin() + turn + 1);
  if (auto r = store.Put(c); !r) return Fail(r.error());
  // Read back because Put fills in the times on its own copy, not on `c`.
  return store.Get(new_id);
}

}  // namespace qvl::qorchats
