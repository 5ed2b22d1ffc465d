// The scan's readers of a repository's own text under libFuzzer: Makefile
// lines, the readme's first prose, and a model's answer to the grouping
// question. The corpus replays in scan_test.cpp.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/text.hpp"
#include "runner/internal/repomap/digest/digest.hpp"
#include "runner/internal/repomap/digest/test_support.hpp"
#include "runner/internal/repomap/actions/actions.hpp"
#include "runner/internal/repomap/scan/scan.hpp"

// Each trap stands for a broken promise of a parser or renderer; the crash makes libFuzzer report
// the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& t : qvl::actions::makeTargets(text)) {
    if (t.empty() || t.front() == '.' || t.find_first_of(" \t%$/(){}") != std::string::npos) __builtin_trap();
  }
  const std::string prose = qvl::scan::firstProse(text);
  // The bounds follow clean(): at least 20 bytes, and at most 240 runes plus the ellipsis it may
  // add.
  if (!prose.empty() && (prose.size() < 20 || qvl::base::RuneCount(prose) > 241)) __builtin_trap();
  // The map has only packages a and b and the input serves as the model's answer, so a group
  // naming another package shows that an invented name got through.
  const qvl::importer::Map map = qvl::digest::testing::Packages("pkg:go:", {"a", "b"});
  qvl::digest::testing::CannedSummarizer model{std::string(text)};
  if (auto groups = qvl::digest::Subsystems(qvl::Context::Background(), model, map)) {
    for (const auto& g : *groups) {
      for (const auto& p : g.packages) {
        if (p != "a" && p != "b") __builtin_trap();
      }
    }
  }
  qvl::scan::Document doc;
  doc.About.Says = prose;
  doc.Notes = {std::string(text)};
  if (qvl::scan::Markdown(doc).empty()) __builtin_trap();
  // The raw input is in the notes, and the page must still have a closing script tag after the
  // data element begins.
  if (auto html = qvl::scan::reportHTML(doc); !html || html->find("</script>", html->find("scan-data")) ==
                                                            std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
