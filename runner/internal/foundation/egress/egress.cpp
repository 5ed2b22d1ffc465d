#include "runner/internal/foundation/egress/egress.hpp"

#include <array>

namespace qvl::egress {
namespace {

struct Row {
  Kind kind;
  Decision strict;
  Decision linked;
};

constexpr std::array<Row, 9> kTable = {{
    {kCode, kDeny, kDeny},
    {kNotes, kDeny, kAllow},
    {kDecisions, kDeny, kAllow},
    {kRecordings, kDeny, kDeny},
    {kPaths, kStrip, kAllow},
    {kRepoNames, kStrip, kAllow},
    {kSessionTitles, kStrip, kAllow},
    {kMetrics, kAllow, kAllow},
    {kPresence, kAllow, kAllow},
}};

const Row* find(Kind kind) {
  for (const Row& r : kTable) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}

// Whether `kind` is one of the nine kinds.
bool known(Kind kind) { return find(kind) != nullptr; }

}  // namespace

Decision Judge(Kind kind, std::string_view zone, std::string_view mode) {
  if (!known(kind)) return kDeny;
  if (zone == "personal") return kAllow;
  const Row* r = find(kind);
  if (mode == "linked") return r->linked;
  if (mode == "strict") return r->strict;
  // An unknown mode is treated more strictly than strict: nothing that
  // would need stripping may leave at all.
  return r->strict == kAllow ? kAllow : kDeny;
}

}  // namespace qvl::egress
