// The decision-rail client that the server's route groups use for
// questions about one folder.
#pragma once

#include <optional>
#include <string>

#include "runner/internal/foundation/decide/client.hpp"

namespace qvl::server {

// The control plane's decision door with the bearer of the machine's
// credential, 8 s a question, under the folder's privacy zone, with the
// local decision model of the environment; none when there is neither a
// door credential nor a local model.
[[nodiscard]] std::optional<decide::Client> decideClientFor(const std::string& folder);

}  // namespace qvl::server
