// Feeds arbitrary bytes, as the tail of an agent's transcript, to the
// readers of the kit panel: they must answer and never fail otherwise; a
// window they find carries a positive context and one of the three advices.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/usage/tokens/prices.hpp"
#include "runner/internal/workspaces/kitroutes/kit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qvl::tokens::Table prices = qvl::tokens::BuiltinTable();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qvl::kitroutes::tailTouchesDoor(text);
  if (auto w = qvl::kitroutes::windowFromTail(text, prices)) {
    if (w->Tokens <= 0) std::abort();
    if (w->Advice != "ok" && w->Advice != "heavy" && w->Advice != "fold") std::abort();
    if (!w->Priced && w->NextTurnUSD != 0) std::abort();
  }
  return 0;
}
