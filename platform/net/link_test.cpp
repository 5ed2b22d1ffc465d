/*
 * Runs NextPageLink over one table of hub address, Link header and expected result. The rows go
 * from links that are followed, through links that are no next page and links to another origin,
 * to headers that do not parse. The last three groups expect an empty string, since the function
 * has that one answer for every refusal.
 */
#include "platform/net/link.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qvl::net {
namespace {

// An accepted target comes back as written: the row with "HUB.Example:443" keeps its capitals and
// its port, because letter case and the default port are levelled only to compare origins.
TEST(NextPageLink, TakesOnlyTheServersOwnNextLink) {
  // Rows put the hub first, while NextPageLink takes the header first and the hub second.
  struct Case {
    std::string hub, link, want;
  };
  // With no port written this counts as 443, so the ":8443" row is another origin.
  const std::string h = "https://hub.example";
  // Raw strings keep quotes and backslashes just as the header carries them. A path target
  // replaces the path of the hub: "/api/t?cursor=2" on a hub ending in "/mirror" gives an address
  // without "/mirror".
  const Case cases[] = {
      {h, R"(<https://hub.example/t?cursor=2>; rel="next")", "https://hub.example/t?cursor=2"},
      {h + "/", R"(<https://hub.example/t?c=1>; rel="prev", <https://hub.example/t?c=3>; rel="next")",
       "https://hub.example/t?c=3"},
      {h, R"(<https://hub.example/t?a=1,2;b>;rel=next)", "https://hub.example/t?a=1,2;b"},
      {h, R"(<https://hub.example/x>; title="a, b; <c> \"d\""; REL="Last Next")", "https://hub.example/x"},
      {h, R"(<https://hub.example/1>; rel="next", <https://hub.example/2>; rel="next")", "https://hub.example/1"},
      {h, R"(, <https://hub.example/1>  ;  rel = "next" ,,)", "https://hub.example/1"},
      {h, R"(<https://HUB.Example:443/t>; rel="next")", "https://HUB.Example:443/t"},
      {"http://hub.example:80/mirror", R"(<http://hub.example/t>; rel="next")", "http://hub.example/t"},
      {h + "/mirror", R"(</api/t?cursor=2>; rel="next")", "https://hub.example/api/t?cursor=2"},
      {"http://[::1]:8080", R"(<http://[::1]:8080/t>; rel="next")", "http://[::1]:8080/t"},
      // Not a next page.
      {h, R"(<https://hub.example/1>; rel="last")", ""},
      {h, R"(<https://hub.example/1>; rel="prev"; rel="next")", ""},
      {h, R"(<https://hub.example/1>; rel="nextpage")", ""},
      {h, R"(<https://hub.example/1>; title="rel=next")", ""},
      {h, "", ""},
      // Another hub, or no address at all.
      {h, R"(<https://elsewhere.example/t>; rel="next")", ""},
      {h, R"(<https://hub.example.elsewhere.example/t>; rel="next")", ""},
      {h, R"(<https://hub.example:8443/t>; rel="next")", ""},
      {h, R"(<http://hub.example/t>; rel="next")", ""},
      {h, R"(<//elsewhere.example/t>; rel="next")", ""},
      {h, R"(<https://hub.example@elsewhere.example/t>; rel="next")", ""},
      {h, R"(<https://hub.example\@elsewhere.example/t>; rel="next")", ""},
      {h, R"(<https://hub.example\elsewhere.example/t>; rel="next")", ""},
      {h, R"(<ftp://hub.example/t>; rel="next")", ""},
      {h, R"(<https://hub.example/a b>; rel="next")", ""},
      {h, R"(<t?cursor=2>; rel="next")", ""},
      {h, R"(<>; rel="next")", ""},
      {"http://[::1]:8080", R"(<http://[::2]:8080/t>; rel="next")", ""},
      {"not a hub", R"(</t>; rel="next")", ""},
      // Not a Link header.
      {h, R"(https://hub.example/t; rel="next")", ""},
      {h, R"(<https://hub.example/t; rel="next")", ""},
      {h, R"(<https://hub.example/t>; rel="next)", ""},
      {h, R"(<https://hub.example/t>; rel="next", junk)", ""},
      {h, R"(<https://hub.example/t>; rel="next"; =x)", ""},
      {h, R"(<https://hub.example/t>; rel=)", ""},
      {h, R"(<https://hub.example/t> rel="next")", ""},
  };
  // Rows have no names, so a failure prints the hub and the header.
  for (const Case& c : cases) EXPECT_EQ(NextPageLink(c.link, c.hub), c.want) << c.hub << " " << c.link;
}

}  // namespace
}  // namespace qvl::net
