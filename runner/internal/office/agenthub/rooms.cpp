// Rooms: the message logs, the cursors of the seats that read them, and
// what is cut and rendered for an agent.
#include <algorithm>
#include <functional>
#include <optional>

#include "platform/base/json_fields.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/text.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"
#include "runner/internal/office/agenthub/hubfiles.hpp"
#include "runner/internal/office/agenthub/oneline.hpp"

namespace qvl::agenthub {

namespace {

// A cursor file holds a decimal count and nothing else.
constexpr size_t kMaxCursorFile = 64;

std::string roomLog(std::string_view room) { return "rooms/" + std::string(room) + "/messages.jsonl"; }
std::string roomFolder(std::string_view room) { return "rooms/" + std::string(room); }
std::string cursorAt(std::string_view room, std::string_view seat) {
  return roomFolder(room) + "/cursor-" + std::string(seat);
}

size_t readCursor(const std::string& hub, std::string_view room, std::string_view seat) {
  auto text = hubfiles::Read(hub, cursorAt(room, seat), kMaxCursorFile);
  if (!text) return 0;
  auto n = base::ParseInt(base::TrimSpace(*text), 10, 64);
  if (!n || *n < 0) return 0;
  return static_cast<size_t>(*n);
}

// The first `max` bytes of `s`, moved back to the start of a character.
std::string cutBytes(std::string_view s, int64_t max) {
  if (max <= 0) return "";
  return std::string(s.substr(0, base::CharStart(s, static_cast<size_t>(max))));
}

// Hands each message of the room's log to `take` with its place among the
// messages, in file order. The log is read a piece at a time, so a room
// that has grown large is read, never refused; only the line being read is
// held, and one longer than kMaxRoomLine is skipped as no message.
Result<> eachMessage(const std::string& hub, std::string_view room,
                     const std::function<void(size_t, Message&&)>& take) {
  auto fd = hubfiles::OpenRead(hub, roomLog(room));
  if (!fd) {
    if (Is(fd.error(), ErrNotExist)) return Ok();
    return Fail(fd.error());
  }
  size_t count = 0;
  return base::ReadLines(fd->get(), roomLog(room), kMaxRoomLine, [&](std::optional<std::string_view> line) {
    if (line && !base::TrimSpace(*line).empty()) {
      if (auto m = DecodeMessage(*line)) take(count++, std::move(*m));
    }
    return true;
  });
}

void sortByTime(std::vector<Message>& messages) {
  std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) { return a.At < b.At; });
}

}  // namespace

constexpr auto kMessageFields = base::JsonFields(base::Key("id", &Message::ID), base::Key("at", &Message::At),
                                                 base::Key("room", &Message::Room), base::Key("from", &Message::From),
                                                 base::Key("kind", &Message::Kind), base::Key("text", &Message::Text));
base::Json ToJSON(const Message& m) { return base::EncodeFields(m, kMessageFields); }

std::string EncodeMessage(const Message& m) {
  return base::Marshal(ToJSON(m), base::MarshalOptions{.escape_html = false, .indent = 0});
}

std::optional<Message> DecodeMessage(std::string_view line) {
  auto v = base::Unmarshal(line);
  if (!v) return std::nullopt;
  Message m;
  if (!base::DecodeFields(*v, m, "Message", kMessageFields)) return std::nullopt;
  if (m.From.empty()) return std::nullopt;
  return m;
}

Result<Message> Post(const std::string& hub, std::string_view room, std::string_view from, std::string_view kind,
                     std::string_view text, base::Time now) {
  if (auto ok = CheckName(room); !ok) return Fail(ok.error());
  if (base::TrimSpace(text).empty()) return Fail(Error("nothing to say"));
  if (kind != kSay && kind != kAsk && kind != kAnswer) return Failf("unknown kind {}", base::Quote(kind));
  Message m{
      .ID = fmt::format("m-{}-{}", now.Unix(), now.UnixNano() % 100000),
      .At = Stamp(now),
      .Room = std::string(room),
      .From = std::string(from),
      .Kind = std::string(kind),
      .Text = std::string(text),
  };
  // Readers pass over a line longer than kMaxRoomLine: posted, it would be
  // answered as sent and never reach anyone.
  const std::string line = EncodeMessage(m);
  if (line.size() > kMaxRoomLine) {
    return Failf("a message of {} bytes is more than the {} a room takes", line.size(), kMaxRoomLine);
  }
  if (auto w = hubfiles::Append(hub, roomFolder(room), "messages.jsonl", line); !w) {
    return Fail(w.error());
  }
  return m;
}

Result<std::vector<Message>> Thread(const std::string& hub, std::string_view room) {
  std::vector<Message> out;
  if (auto r = eachMessage(hub, room, [&](size_t, Message&& m) { out.push_back(std::move(m)); }); !r) {
    return Fail(r.error());
  }
  return out;
}

Result<std::vector<Message>> Inbox(const std::string& hub, std::string_view room, std::string_view seat) {
  if (auto ok = CheckName(room); !ok) return Fail(ok.error());
  if (auto ok = CheckName(seat); !ok) return Fail(ok.error());
  // Only what follows the cursor is kept: a long room costs the reading,
  // not the memory of all it ever said. A log that shrank leaves a cursor
  // past its end, and nothing after it.
  const size_t c = readCursor(hub, room, seat);
  std::vector<Message> unread;
  size_t count = 0;
  auto read = eachMessage(hub, room, [&](size_t i, Message&& m) {
    count = i + 1;
    if (i >= c && m.From != seat) unread.push_back(std::move(m));
  });
  if (!read) return Fail(read.error());
  if (count > 0) {
    if (auto w = hubfiles::Replace(hub, roomFolder(room), "cursor-" + std::string(seat), std::to_string(count)); !w) {
      return Fail(w.error());
    }
  }
  return unread;
}

bool HasCursor(const std::string& hub, std::string_view room, std::string_view seat) {
  return CheckName(room) && CheckName(seat) && hubfiles::Exists(hub, cursorAt(room, seat));
}

std::vector<std::string> Rooms(const std::string& hub, std::string_view seat) {
  std::vector<std::string> out{std::string(seat)};
  if (auto claims = Load(hub)) {
    for (const Claim& c : *claims) {
      if (c.ID != seat) continue;
      if (c.RoomName() != seat) out.push_back(c.RoomName());
      break;
    }
  }
  if (seat != kAllRoom) out.emplace_back(kAllRoom);
  return out;
}

Result<std::vector<Message>> InboxAll(const std::string& hub, std::string_view seat) {
  std::vector<Message> out;
  for (const std::string& room : Rooms(hub, seat)) {
    auto got = Inbox(hub, room, seat);
    if (!got) return Fail(got.error());
    for (auto& m : *got) out.push_back(std::move(m));
  }
  sortByTime(out);
  return out;
}

Result<Unread> InboxAllSince(const std::string& hub, std::string_view seat, base::Time since) {
  Unread out;
  for (const std::string& room : Rooms(hub, seat)) {
    // Looked at before the read, which makes the cursor.
    const bool first_visit = !since.IsZero() && room != seat && !HasCursor(hub, room, seat);
    auto got = Inbox(hub, room, seat);
    if (!got) return Fail(got.error());
    for (auto& m : *got) {
      if (first_visit) {
        auto at = base::ParseRFC3339(m.At);
        if (at && at->Before(since)) {
          ++out.Omitted;
          continue;
        }
      }
      out.Messages.push_back(std::move(m));
    }
  }
  sortByTime(out.Messages);
  return out;
}

Kept Newest(const std::vector<Message>& messages, int max_count, int64_t max_bytes, int64_t max_text) {
  Kept out;
  std::vector<Message> kept;
  int64_t used = 0;
  for (size_t i = messages.size(); i > 0 && static_cast<int64_t>(kept.size()) < max_count; --i) {
    Message m = messages[i - 1];
    if (max_text > 0 && static_cast<int64_t>(m.Text.size()) > max_text) {
      m.Text = cutBytes(m.Text, std::max<int64_t>(max_text - 6, 0)) + " [cut]";
    }
    const int64_t sender = static_cast<int64_t>(m.From.size());
    const int64_t cost = static_cast<int64_t>(m.Text.size()) + sender + 16;
    if (cost <= max_bytes - used) {
      used += cost;
    } else if (!kept.empty()) {
      break;
    } else {
      // The newest message alone is over the budget: it is kept, cut to fit.
      const int64_t room = max_bytes - sender - 16;
      if (room > 0 && static_cast<int64_t>(m.Text.size()) > room) {
        m.Text = cutBytes(m.Text, std::max<int64_t>(max_bytes - sender - 22, 0)) + " [cut]";
      }
      used = max_bytes;
    }
    kept.push_back(std::move(m));
  }
  std::reverse(kept.begin(), kept.end());
  out.Omitted = static_cast<int>(messages.size() - kept.size());
  out.Messages = std::move(kept);
  return out;
}

std::string Render(const std::vector<Message>& messages, std::string_view reader) {
  std::string out;
  for (const Message& m : messages) {
    const std::string_view mark = m.Kind == kAsk ? "?" : m.Kind == kAnswer ? "↩" : "·";
    out += fmt::format("{} [{}]{} {}\n", mark, m.From, m.Room == reader ? " (to you)" : "", m.Text);
  }
  // The messages were written by other sessions and by the owner over the
  // network: the reading agent gets them masked and visible.
  return term::Visible(secretmask::Mask(base::TrimSpace(out)).text);
}

}  // namespace qvl::agenthub
