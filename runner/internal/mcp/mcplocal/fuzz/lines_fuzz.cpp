// Feeds arbitrary bytes to the MCP loop as its standard input: every reply
// must be one JSON object with "jsonrpc" "2.0", and the loop must end with
// success at the end of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "runner/internal/mcp/mcplocal/serve.hpp"

namespace {

const std::vector<qvl::mcplocal::Tool>& fuzzTools() {
  static const std::vector<qvl::mcplocal::Tool> tools = [] {
    qvl::mcplocal::Tool echo;
    echo.Name = "echo";
    echo.Description = "echo <the> arguments & more";
    echo.InputSchema = qvl::mcplocal::ObjectSchema({{"text", qvl::mcplocal::StringProp("what to say")}});
    echo.Handle = [](const qvl::Context&, const qvl::base::Json& args) {
      return qvl::mcplocal::Answer{qvl::base::Marshal(args), qvl::mcplocal::boolArg(args, "fail")};
    };
    qvl::mcplocal::Tool hidden = echo;
    hidden.Name = "hidden";
    hidden.Hidden = true;
    return std::vector<qvl::mcplocal::Tool>{echo, hidden};
  }();
  return tools;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in_text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(in_text);
  std::ostringstream out;
  auto r = qvl::mcplocal::Serve(qvl::Context::Background(), in, out, fuzzTools());
  if (!r) std::abort();
  std::string_view rest = out.view();
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) std::abort();  // every reply ends with a newline
    auto reply = qvl::base::Unmarshal(rest.substr(0, nl));
    if (!reply || !reply->is_object() || (*reply)["jsonrpc"].as_string() != "2.0") std::abort();
    if (!reply->contains("id") || (reply->contains("result") == reply->contains("error"))) std::abort();
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
