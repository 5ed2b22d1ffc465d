#include "runner/internal/agent/code/halt.hpp"

#include "platform/base/files.hpp"
#include "runner/internal/core/stopswitch/stopswitch.hpp"

namespace qvl::code {

std::string StopSentence() {
  auto home = base::UserHomeDir();
  if (!home) return "";
  stopswitch::State st;
  // A damaged file fills `st` as a stop that is on; its error adds nothing.
  (void)stopswitch::Load(stopswitch::Path(*home), st);
  return st.Stopped ? std::string(stopswitch::kMessageStopOn) : std::string();
}

}  // namespace qvl::code
