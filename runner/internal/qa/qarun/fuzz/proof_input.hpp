// One input of the proof fuzz target, shared with the package's tests,
// which replay the corpus through it: arbitrary bytes as a proof.json a
// working copy may hold, and as the texts the media names are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/htmlpage/htmlpage.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun {

inline void FuzzProofInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto j = base::Unmarshal(in)) {
    if (auto p = ProofFromJSON(*j)) {
      const std::string once = base::Marshal(ToJSON(*p));
      auto back = ProofFromJSON(*base::Unmarshal(once));
      if (!back || base::Marshal(ToJSON(*back)) != once) std::abort();
      (void)p->Summary();
      (void)ProofDigest("/w", *p);
      const std::string page = PageHTML(*p);
      // Every address attribute holds an address the page may name.
      for (std::string_view attr : {"src=\"", "href=\""}) {
        for (size_t at = page.find(attr); at != std::string::npos; at = page.find(attr, at + 1)) {
          const size_t from = at + attr.size(), to = page.find('"', from);
          if (to == std::string::npos || !htmlpage::SafeURL(std::string_view(page).substr(from, to - from))) {
            std::abort();
          }
        }
      }
      (void)ProofDirOK(p->Dir);
    }
  }
  (void)When(static_cast<int64_t>(size) * 1'000'000'000'000 - 9'000'000'000'000'000);
  (void)Secs(-static_cast<int64_t>(size) * 1'000'000'000'000'000, static_cast<int64_t>(size) * 1'000'000'000'000'000);
  const std::string slug = MediaSlug(in);
  if (base::HasPrefix(slug, "-") || base::HasSuffix(slug, "-") || base::Contains(slug, "--")) std::abort();
  const std::string prefix = NamePrefix(in.substr(0, size / 2), in.substr(size / 2));
  if (prefix.size() > 36) std::abort();
  const std::string name = MediaName(prefix, static_cast<int64_t>(size), in);
  std::set<std::string> used{name};
  const std::string other = UniqueName(name, used);
  if (other == name || other.size() > 80) std::abort();
  (void)ProofID(static_cast<int64_t>(size) << 40, in);
  (void)ProveCommand(in, in);
}

}  // namespace qvl::qarun
