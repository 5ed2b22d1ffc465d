// The lanes: every road prefix of the route table as seen from this
// machine, whether a conversation could use a model behind it right now,
// and why or why not. Nothing is spent to find out: a facade lane is open
// when a credential is there, the Claude lane when Claude Code is
// installed, the compatible lane when its address is set, and a local lane
// when one request to the local server answers.
//
//   for (const auto& lane : qvl::lanes::Lanes(ctx)) ...
//   qvl::lanes::PrintLanes(std::cout, lanes, "anthropic/claude-sonnet-5", palette);
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/term/term.hpp"

namespace qvl::lanes {

// One road prefix and its state.
struct Lane {
  // The prefix with its trailing "/", such as "local/".
  std::string Prefix;
  bool Open = false;
  // One sentence for a person.
  std::string Why;

  friend bool operator==(const Lane&, const Lane&) = default;
};

// The address the local lanes are probed at: LOCAL_LLM_URL trimmed, or
// "http://127.0.0.1:11434/v1".
[[nodiscard]] std::string LocalURL();

// Every road prefix with its state, then the prefixes without a road;
// open lanes first, each group in prefix order.
[[nodiscard]] std::vector<Lane> Lanes(const Context& ctx);

// The lane of one model id; none (and no probe made) when the id has no
// "/" or its prefix names no road.
[[nodiscard]] std::optional<Lane> LaneFor(const Context& ctx, std::string_view id);

// The state of a direct road by name ("claude", "compatible", "local",
// "ollama").
[[nodiscard]] Lane DirectLane(const Context& ctx, std::string_view name);

// One GET of <base>/models within 1.5 s: any answer below 500 is success.
[[nodiscard]] Result<> ProbeLocal(const Context& ctx, std::string_view base_url);

// The text trimmed; the part before ": " when that occurs at positions 1 to
// 79, else the text squeezed to one line of at most 90 characters.
[[nodiscard]] std::string FirstSentence(std::string_view text);

// One line per lane: "  %s%s %-12s%s %s%s\n", marked "  <- this
// conversation" when `current` begins with the lane's prefix.
void PrintLanes(std::ostream& out, const std::vector<Lane>& lanes, std::string_view current, const term::Palette& pal);

// The JSON form: an array of {prefix, open, why}, indented by two spaces.
[[nodiscard]] Result<std::string> MarshalLanes(const std::vector<Lane>& lanes);

// `qvl lanes [--format text|json]`: 0, or 1 when no lane is open (text).
[[nodiscard]] int RunLanes(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qvl::lanes
