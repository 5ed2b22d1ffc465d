// The built-in tools, made by the standard tool set (package-internal).
#pragma once

#include <memory>

#include "runner/internal/agent/tools/tool.hpp"

namespace qvl::tools {

[[nodiscard]] std::shared_ptr<Tool> NewListDir();
[[nodiscard]] std::shared_ptr<Tool> NewReadFile();
[[nodiscard]] std::shared_ptr<Tool> NewSearch();
[[nodiscard]] std::shared_ptr<Tool> NewEditFile();
[[nodiscard]] std::shared_ptr<Tool> NewRunCommand();
// The ten context tools, in their order.
[[nodiscard]] ToolList NewContextTools();

// "the arguments are not the shape this tool takes: <why>".
[[nodiscard]] Error ShapeError(std::string_view why);

}  // namespace qvl::tools
