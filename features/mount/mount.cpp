#include "features/mount/mount.hpp"

#include <string>

namespace qvl::features::mount {

Result<> Guarded(net::Mux& mux, runnerkit::Host& host, std::string_view feature, std::string_view pattern,
                 runnerkit::Methods methods) {
  if (auto r = mux.Handle(pattern, host.Guard(std::move(methods))); !r) {
    return Fail(Wrapf(r.error(), "feature {}", feature));
  }
  return Ok();
}

}  // namespace qvl::features::mount
