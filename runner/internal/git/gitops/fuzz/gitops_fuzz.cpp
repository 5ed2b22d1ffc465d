// Feeds arbitrary bytes to the readers of git's history output (log lines,
// ref decorations, blame porcelain) and of git's checkout messages. None may
// crash, and their results must hold together. The search readers get the
// same bytes in pieces, as they arrive from a running git.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/git/gitops/blocked.hpp"
#include "runner/internal/git/gitops/history.hpp"
#include "runner/internal/git/gitops/search.hpp"
#include "runner/internal/git/gitrun/pathform.hpp"
#include "platform/base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& c : qvl::gitops::parseLog(in)) {
    if (c.Hash.size() > size || c.Msg.size() > size) std::abort();
  }
  (void)qvl::gitops::splitRefs(in);
  const auto blame = qvl::gitops::parseBlamePorcelain(in);
  if (blame.size() > size) std::abort();
  {
    // The same output in pieces reads the same lines.
    qvl::gitops::BlameReader pieces;
    const size_t cut = size > 0 ? data[size - 1] % 23 + 1 : 1;
    for (size_t i = 0; i < size; i += cut) (void)pieces.feed(in.substr(i, cut));
    const auto got = pieces.finish();
    if (got.size() != blame.size()) std::abort();
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i].Line != blame[i].Line || got[i].Hash != blame[i].Hash || got[i].Summary != blame[i].Summary) {
        std::abort();
      }
    }
  }
  {
    // A name from a request: any bytes, never a crash; what decodes comes
    // back from its own encoding.
    auto raw = qvl::gitrun::DecodePathBytes(in, "path");
    if (raw && qvl::gitrun::DecodePathBytes(qvl::base::Base64Encode(*raw), "path").value_or("") != *raw) {
      std::abort();
    }
  }
  (void)qvl::gitops::firstLineOfText(in);
  (void)qvl::gitops::indentedFiles(in);
  if (qvl::gitops::lastQuoted(in).size() > size) std::abort();
  if (qvl::gitops::clipHitText(in, false).size() > 403) std::abort();
  // The streamed readers of search output, fed in pieces whose size the
  // first byte picks; a reader that stops must stay stopped.
  const size_t step = size > 0 ? data[0] % 17 + 1 : 1;
  int hits = 0;
  qvl::gitops::GrepLineReader grep([&](std::string_view path, int64_t line, std::string_view text, bool) {
    if (path.size() > size || text.size() > size || line < 0) std::abort();
    return ++hits < 40;
  });
  int paths = 0;
  qvl::gitops::PathListReader list([&](std::string_view path) {
    if (path.empty() || path.size() > size) std::abort();
    return ++paths < 40;
  });
  for (size_t i = 0; i < size; i += step) {
    (void)grep.Feed(in.substr(i, step));
    (void)list.Feed(in.substr(i, step));
  }
  (void)grep.Finish();
  (void)list.Finish();
  if (hits > 40 || paths > 40) std::abort();
  return 0;
}
