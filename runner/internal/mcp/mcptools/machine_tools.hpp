// The machine tools of the door: an agent sees what holds the disk of the
// machine it runs on (`machine_report`) and gives back the cache class only
// (`machine_clean`), without walking the home folder with du or find.
//
//   std::vector<mcplocal::Tool> tools = mcptools::MachineTools();  // machine_report, machine_clean
//
// The scan, the classes, the second judgment at the moment of removal and
// the receipts are the disk reclaim's: everything restorable or needing
// judgment comes back as a plan for the person, never removed on an
// agent's word.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "runner/internal/machine/reclaim/reclaim.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// What each call starts from: the toolchain caches of the home folder and
// the receipts file.
struct MachineSources {
  std::shared_ptr<reclaim::Caches> caches{};
  std::string receipts{};
};
using MachineSourcesFn = std::function<Result<MachineSources>()>;

// machine_report and machine_clean over the home folder of this user.
[[nodiscard]] std::vector<mcplocal::Tool> MachineTools();

// The two tools over what `sources` yields afresh for every call.
[[nodiscard]] std::vector<mcplocal::Tool> machineToolsFrom(MachineSourcesFn sources);

// One item as the tools answer it; keys in alphabetical order.
[[nodiscard]] base::Json itemLine(const reclaim::Item& item);

}  // namespace qvl::mcptools
