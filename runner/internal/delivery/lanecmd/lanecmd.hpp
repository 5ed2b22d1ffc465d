// `qvl lane`: for each task that is moving, where it stands between card,
// branch, pull request, CI, deploy and QA proof, and which branches belong
// to no task. The lane text is a pure function of a lane report.
//
//   int code = lanecmd::RunLane({"QVL-42", "--json"}, std::cout, std::cerr);
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "runner/internal/delivery/lanegather/lanegather.hpp"

namespace qvl::lanecmd {

// Minutes for people: 59m, 1h15m, 2d02h.
[[nodiscard]] std::string HumanMinutes(int64_t minutes);

// One stage as its mark: "ci ok 1h15m", "qa .", "deploy active 5m".
[[nodiscard]] std::string StageMark(std::string_view name, std::string_view status, int64_t minutes);

// The lane text of a report.
[[nodiscard]] std::string RenderLanes(const lanegather::LaneReport& report);

// `qvl lane`: the words after it; the exit code.
int RunLane(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qvl::lanecmd
