// The decision layer of delegated answering: reading an agent's last turn
// from the tail of its conversation and choosing what, if anything, to type
// back. Pure functions, no input or output; the conductor calls them on
// every tick.
//
//   Turn t = ReadTurn(items, busy);
//   Decision d = DecideReply(t, policy);
//   if (d.Mode == "auto") type(d.Reply);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::delegate {

// One entry of a conversation, as the conductor's journal delivers it.
struct Item {
  int64_t Seq = 0;
  std::string Kind;  // "user", "assistant", "system", "tool" or "tool_result"
  std::string Text;  // for a "tool" item, the tool's input as JSON text
  std::string Tool;  // the tool's name for a "tool" item
};
[[nodiscard]] base::Json ItemToJSON(const Item& it);
[[nodiscard]] Result<Item> ItemFromJSON(const base::Json& v);

struct Option {
  std::string Label;
  std::string Description;
  bool Recommended = false;
};

// "busy", "none", "menu", "question", "next", "offer" or "report".
using Kind = std::string;

struct Turn {
  std::string Kind;
  int64_t Seq = 0;
  std::string Text;
  std::vector<Option> Options;  // only for "menu"
  bool Multi = false;           // only for "menu"
};

// "auto", "suggest" or "escalate"; DecideReply also gives "wait" and "done".
using Mode = std::string;

struct Policy {
  Mode Next;
  Mode Offer;
  Mode Menu;
  Mode Question;
};

struct Decision {
  std::string Mode;
  std::string Rule;
  std::string Reply;  // empty when nothing is to be typed
};

// A tool input larger than this is not read as a menu (it stays a question
// with its raw text): the decoder's work is bounded by it.
inline constexpr size_t kMaxMenuInput = 1 << 20;

[[nodiscard]] Turn ReadTurn(const std::vector<Item>& items, bool busy);
[[nodiscard]] Decision DecideReply(const Kind& kind, int64_t seq, std::string_view text,
                                   const std::vector<Option>& options, bool multi, const Mode& next,
                                   const Mode& offer, const Mode& menu, const Mode& question);
[[nodiscard]] Decision DecideReply(const Turn& t, const Policy& p);
// The fixed "go on" reply, in Russian when `text` holds a Cyrillic letter.
[[nodiscard]] std::string ContinueReply(std::string_view text);
// The name of the first danger the text names, or empty.
[[nodiscard]] std::string DangerIn(std::string_view text);
// A one-line excerpt of a turn, at most 220 characters after the ellipsis,
// its secrets masked before it is cut.
[[nodiscard]] std::string Excerpt(const Turn& t);

// The last non-empty paragraph of `text`, trimmed.
[[nodiscard]] std::string lastParagraph(std::string_view text);

struct Menu {
  std::vector<Option> Options;
  bool Multi = false;
  std::string Question;
  bool IsMenu = false;
};
[[nodiscard]] Menu parseMenu(std::string_view text);

// The subject and body of an ask to the person about a turn.
[[nodiscard]] std::pair<std::string, std::string> question(std::string_view excerpt, std::string_view rule,
                                                           std::string_view reply, std::string_view mode,
                                                           std::string_view label);

}  // namespace qvl::delegate
