// Feeds arbitrary bytes to the turn reader: as an agent's message, as the
// input of a question tool, and as the text the danger, excerpt and ask
// wordings see. Whatever it reads, the decision it leads to is one of the
// known modes, a typed reply never follows a danger, and the excerpt and
// subject stay within their lengths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/text.hpp"
#include "runner/internal/delegate/turn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::delegate;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const Policy policies[] = {{"auto", "auto", "auto", "auto"}, {"suggest", "escalate", "suggest", "escalate"}};
  const std::vector<std::vector<Item>> conversations = {
      {{1, "user", "go", ""}, {2, "assistant", input, ""}},
      {{1, "tool", input, "AskUserQuestion"}, {2, "system", "x", ""}},
  };
  for (const auto& items : conversations) {
    for (bool busy : {false, true}) {
      Turn t = ReadTurn(items, busy);
      if (busy && t.Kind != "busy") std::abort();
      for (const Policy& p : policies) {
        Decision d = DecideReply(t, p);
        if (d.Mode != "auto" && d.Mode != "suggest" && d.Mode != "escalate" && d.Mode != "wait" &&
            d.Mode != "done") {
          std::abort();
        }
        if (d.Rule.starts_with("danger:") && !d.Reply.empty()) std::abort();
        if (d.Mode == "done" && !d.Reply.empty()) std::abort();
      }
      std::string ex = Excerpt(t);
      if (qvl::base::RuneCount(ex) > 221) std::abort();
      auto [subject, body] = question(ex, "question", input, "suggest", input);
      if (qvl::base::RuneCount(subject) > 300) std::abort();
    }
  }
  (void)DangerIn(input);
  (void)ContinueReply(input);
  Menu m = parseMenu(input);
  if (!m.IsMenu && (!m.Options.empty() || m.Multi)) std::abort();
  return 0;
}
