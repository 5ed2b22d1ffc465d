// The journal event that an agent's tool writes: the fields every such
// event shares, filled once, for the tool to add its title, body and kind
// record to.
//
//   journal::Event ev = AgentEvent("dec", "decision", mcplocal::Now(), root);
//   ev.Title = str(args, "title");    // ev.ID "dec-<unix nanoseconds>", ev.Source "agent"
#pragma once

#include <string>
#include <string_view>

#include "platform/base/time.hpp"
#include "runner/internal/foundation/journal/event.hpp"

namespace qvl::mcptools {

// An event of `kind` by "agent" at `at` for the working copy `root`, its id
// "<id_prefix>-<at in unix nanoseconds>" and its time RFC 3339 in UTC.
[[nodiscard]] inline journal::Event AgentEvent(std::string_view id_prefix, std::string_view kind, base::Time at,
                                               const std::string& root) {
  journal::Event ev;
  ev.ID = std::string(id_prefix) + "-" + std::to_string(at.UnixNano());
  ev.At = base::FormatRFC3339(at.UTC());
  ev.Source = "agent";
  ev.Kind = std::string(kind);
  ev.ProjectPath = root;
  return ev;
}

}  // namespace qvl::mcptools
