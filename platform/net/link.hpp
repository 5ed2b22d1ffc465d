// The Link header of a paged answer (RFC 8288, as forges and hubs send
// it): where the next page is, held to the server the first page came
// from, so that an answer can never send the caller, and the credentials
// it carries, anywhere else.
//
//   std::string next = qvl::net::NextPageLink(base::Join(resp.header.Values("Link"), ", "), api_base);
//   if (next.empty()) break;  // the last page, or a link that leaves the server
#pragma once

#include <string>
#include <string_view>

namespace qvl::net {

// The target of the first link of `link` whose rel holds "next", when it is
// an http(s) address on the scheme, host and port of `base` (a target that
// is a path is taken on `base`). Empty when there is no such link, when the
// link points anywhere else, or when the header does not read as a Link
// header at all. A value is a token or a quoted string, which may hold
// commas, semicolons and escaped quotes; a link's rel is a blank-separated
// list of relation names in any letter case, and only its first rel counts.
[[nodiscard]] std::string NextPageLink(std::string_view link, std::string_view base);

}  // namespace qvl::net
