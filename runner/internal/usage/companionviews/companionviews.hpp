// The companion screens' two read-only views: the savers report (what the
// context savers saved in tokens) and the token report (what the person's
// agents used and what it cost). Both are thin handlers over the libraries
// the command line reads too; they add the query, the project keys and the
// error answers.
//
//   companionviews::Views views({.savers = savers::DefaultRegistry().value(),
//                                .projectFolder = [&](std::string_view id) { return folderOf(id); }});
//   views.Savers(w, r);   // GET /companion/savers?window=24h&project=web
//   views.Tokens(w, r);   // GET /companion/tokens?window=30d&top=5
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/foundation/savers/savers.hpp"
#include "runner/internal/usage/tokens/index.hpp"

namespace qvl::net {
class ResponseWriter;
class Request;
}  // namespace qvl::net

namespace qvl::companionviews {

struct Options {
  // The savers registry; absent when the runner has none.
  std::optional<savers::Registry> savers{};
  // The folder whose journals the token report reads; empty means the
  // current user's home.
  std::string tokenHome{};
  // The token index file and the price table; empty means the product
  // home's `tokens/index.json` and `prices.json`.
  std::string indexPath{};
  std::string pricesPath{};
  // The folder of the workspace `id` when it names one that exists, links
  // resolved; nothing otherwise.
  std::function<std::optional<std::string>(std::string_view id)> projectFolder{};
};

class Views {
 public:
  explicit Views(Options opts);

  // GET /companion/savers: `window` ("24h" or "7d", empty 7d), `project`.
  void Savers(net::ResponseWriter& w, net::Request& r) const;
  // GET /companion/tokens: `window` ("24h", "7d", "30d", "all", empty 7d),
  // `project`, `top`.
  void Tokens(net::ResponseWriter& w, net::Request& r);

  // The project keys of `project`: none for the whole machine, else the
  // trimmed value and, when it names a workspace whose folder has another
  // name, that name too.
  [[nodiscard]] std::vector<std::string> saverKeys(std::string_view project) const;

 private:
  Options opts_;
  // One index for the runner's life, so that a refresh reads only the
  // journals that changed; one refresh at a time.
  std::mutex mu_;
  std::optional<tokens::Index> index_;
};

}  // namespace qvl::companionviews
