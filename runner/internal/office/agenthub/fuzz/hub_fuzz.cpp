// Feeds arbitrary bytes to the readers of hub files (claim files, room log
// lines, intent cards) and to the cutting of messages, and checks what the
// office relies on: the board stays JSON, a claim written from any text
// reads back as written with no key of its own making, a message and a
// card survive a round trip, and a cut list keeps its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"
#include "runner/internal/office/agenthub/oneline.hpp"

namespace {

namespace hub = qvl::agenthub;
namespace base = qvl::base;

void check(bool ok) {
  if (!ok) std::abort();
}

bool validMessage(const hub::Message& m) {
  for (const std::string* s : {&m.ID, &m.At, &m.Room, &m.From, &m.Kind, &m.Text}) {
    if (!base::ValidUTF8(*s)) return false;
  }
  return true;
}

bool hasControl(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return true;
    s.remove_prefix(n);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const base::Time now = base::Time::FromUnix(1770000000);

  // A claim file as another writer may have left it.
  const hub::Claim read = hub::ParseClaim(in);
  auto board = base::Unmarshal(hub::BoardText({read, read}));
  check(board && board->is_array() && board->size() == 2);
  (void)hub::Overlaps({read, read}, now);
  for (const std::string& p : read.Paths) check(hub::Holders({read}, p, now).size() <= 1);

  // A claim made of the input's pieces reads back as written.
  std::vector<std::string> parts = base::Split(in, "\x1f");
  parts.resize(4);
  hub::Claim w{.ID = "fz",
               .Task = parts[0],
               .Paths = base::Split(parts[1], ","),
               .Role = parts[2],
               .Room = "room",
               .Started = parts[3],
               .Heartbeat = "2026-02-02T02:40:00Z",
               .Lease = "2026-02-02T04:40:00Z"};
  hub::internal::StoreForm(w);
  const hub::Claim back = hub::ParseClaim(hub::ClaimText(w));
  check(back.ID == "fz" && back.Room == "room" && back.Heartbeat == w.Heartbeat && back.Lease == w.Lease);
  check(back.Task == base::TrimSpace(w.Task) && back.Role == base::TrimSpace(w.Role));
  check(back.Started == base::TrimSpace(w.Started) && back.Paths == w.Paths);

  // Room log lines.
  std::vector<hub::Message> messages;
  for (const std::string& line : base::Split(in, "\n")) {
    auto m = hub::DecodeMessage(line);
    if (!m) continue;
    check(!m->From.empty());
    const std::string encoded = hub::EncodeMessage(*m);
    check(encoded.find('\n') == std::string::npos);
    if (validMessage(*m)) {
      auto again = hub::DecodeMessage(encoded);
      check(again && *again == *m);
    }
    messages.push_back(std::move(*m));
  }
  const int max_count = size > 0 ? data[0] % 12 : 3;
  const int64_t max_bytes = size > 1 ? static_cast<int64_t>(data[1]) * 8 - 64 : 100;
  const int64_t max_text = size > 2 ? static_cast<int64_t>(data[2]) - 16 : 40;
  const hub::Kept kept = hub::Newest(messages, max_count, max_bytes, max_text);
  check(static_cast<int>(kept.Messages.size()) <= std::max(max_count, 0));
  check(kept.Omitted + kept.Messages.size() == messages.size());
  for (size_t i = 0; i < kept.Messages.size(); ++i) {
    const hub::Message& orig = messages[messages.size() - kept.Messages.size() + i];
    if (base::ValidUTF8(orig.Text)) check(base::ValidUTF8(kept.Messages[i].Text));
  }
  (void)hub::Render(kept.Messages, "fz");

  // An intent card.
  if (auto card = hub::DecodeIntent(in)) {
    (void)card->Stale(now);
    auto again = hub::DecodeIntent(base::Marshal(hub::ToJSON(*card)));
    check(again.has_value());
    const bool valid = base::ValidUTF8(card->ID) && base::ValidUTF8(card->Task) && base::ValidUTF8(card->Goal) &&
                       base::ValidUTF8(card->Now) && base::ValidUTF8(card->Next) && base::ValidUTF8(card->Waiting) &&
                       base::ValidUTF8(card->Confidence) && base::ValidUTF8(card->Machine) &&
                       base::ValidUTF8(card->UpdatedAt);
    if (valid) check(*again == *card);
  }
  const std::string line = hub::IntentLine(in);
  check(base::RuneCount(line) <= hub::kMaxIntentLine && !hasControl(line));
  check(line == base::TrimSpace(line) && line.find("  ") == std::string::npos);
  return 0;
}
