// The icon studio's tools of the door: an agent lists the project's
// animated icons, reads one or one of its frames, writes an icon from
// frames it drew, or turns a storyboard sheet into an icon. They write the
// same files as `qvl icons` and the desktop app's icon screen, in the
// icon's own folder under .quorvel/icons.
//
//   std::vector<mcplocal::Tool> icons = mcptools::IconsTools(root);
//   // icons_list, icons_read, icons_write, icons_import_sheet
//
// Every failure is an answer with the error flag, never a failed call; a
// refused write leaves the icon folder as it was.
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"
#include "runner/internal/studio/icons/icons.hpp"

namespace qvl::mcptools {

// The four tools over the working copy at `root`, in the order above.
[[nodiscard]] std::vector<mcplocal::Tool> IconsTools(const std::string& root);

[[nodiscard]] mcplocal::Tool iconsWrite(const std::string& root);
[[nodiscard]] mcplocal::Tool iconsImportSheet(const std::string& root);

// The answer of both writing tools.
[[nodiscard]] mcplocal::Answer written(const Result<icons::WriteResult>& r);

}  // namespace qvl::mcptools
