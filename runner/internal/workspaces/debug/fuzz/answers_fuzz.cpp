// Plays a debug adapter whose answers are arbitrary bytes: each line of the
// input is the body of the next answer (a line that is no JSON is a failed
// request). The stop snapshot, the failure text of a response and the
// address line must take whatever comes without crashing, within their
// bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "runner/internal/workspaces/debug/adapters.hpp"
#include "runner/internal/workspaces/debug/snapshot.hpp"

namespace {

class Replay final : public qvl::debug::Requester {
 public:
  explicit Replay(std::vector<std::string_view> answers) : answers_(std::move(answers)) {}
  qvl::Result<qvl::base::Json> Request(const qvl::Context&, std::string_view, std::optional<qvl::base::Json>) override {
    if (++asked_ > 4096) std::abort();  // the snapshot's questions are bounded
    if (next_ >= answers_.size()) return qvl::Fail(qvl::Error("no more answers"));
    auto j = qvl::base::Unmarshal(answers_[next_++]);
    if (!j) return qvl::Fail(j.error());
    return *j;
  }

 private:
  std::vector<std::string_view> answers_;
  size_t next_ = 0;
  size_t asked_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (!in.empty() && lines.size() < 512) {
    const size_t nl = in.find('\n');
    lines.push_back(in.substr(0, nl));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  if (!lines.empty()) {
    (void)qvl::debug::ListenAddr(lines.front());
    if (auto j = qvl::base::Unmarshal(lines.front())) (void)qvl::debug::FailureText(*j);
  }
  Replay r(lines);
  auto [frame, err] = qvl::debug::Snapshot(qvl::Context::Background(), r, 1, 1, "fuzz");
  (void)qvl::base::Marshal(qvl::debug::ToJSON(frame.Relative("/ws")));
  return 0;
}
