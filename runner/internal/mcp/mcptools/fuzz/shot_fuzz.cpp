// What the runner and the agent hand the frame tool: the list of browser
// sessions, a refusal of the frame route, and the bytes of a frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/sniff/sniff.hpp"
#include "runner/internal/mcp/mcptools/qa_tools.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (qvl::mcptools::shotRefusal(in, "500 Internal Server Error").empty() &&
      qvl::mcptools::shotRefusal(in, "x").empty()) {
    std::abort();
  }
  auto ext = qvl::qarun::ShotExt("", in);
  if (ext) {
    const std::string_view type = qvl::sniff::ContentType(in);
    const bool agrees = (*ext == ".png" && type == "image/png") || (*ext == ".jpg" && type == "image/jpeg") ||
                        (*ext == ".webp" && type == "image/webp");
    if (!agrees) std::abort();
  }
  // The first line names an extension, the rest is the frame.
  const size_t nl = in.find('\n');
  if (nl != std::string_view::npos) {
    auto given = qvl::qarun::ShotExt(in.substr(0, nl), in.substr(nl + 1));
    if (given && *given != ".png" && *given != ".jpg" && *given != ".webp") std::abort();
  }
  auto reply = qvl::base::Unmarshal(in);
  if (reply) {
    (void)qvl::mcptools::ownerIn(*reply, "s-1");
    qvl::qarun::Proof p;
    if (reply->is_object()) {
      if (const qvl::base::Json* to = reply->find("to"); to != nullptr && to->is_string()) {
        p.Attached.push_back(qvl::qarun::Attachment{.To = to->as_string(), .Ref = "", .At = 0});
        if (!qvl::mcptools::alreadyAttached(to->as_string(), p)) std::abort();
      }
    }
  }
  return 0;
}
