// Feeds arbitrary bytes to the readers of what forges and printers answer:
// GitHub check-run pages, Forgejo combined statuses, MQTT packets and the
// printer's status reports.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/runs/runsteps/ci.hpp"
#include "runner/internal/runs/runsteps/printer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = qvl::base::Unmarshal(text)) {
    qvl::runsteps::CICount c;
    if (qvl::runsteps::AddGitHubPage(*doc, c)) (void)c.green();
    (void)qvl::runsteps::CountForgejo(*doc);
  }
  (void)qvl::runsteps::parsePrinterReport(text);
  // The bytes as a stream of packets, read until they run out.
  size_t at = 0;
  qvl::runsteps::MqttReader reader([&](char* buf, size_t n) -> qvl::Result<size_t> {
    const size_t k = std::min(n, text.size() - at);
    std::copy_n(text.data() + at, k, buf);
    at += k;
    return k;
  });
  for (int i = 0; i < 64; ++i) {
    auto p = reader.Next();
    if (!p) break;
    if (auto msg = qvl::runsteps::mqttMessage(p->body)) (void)qvl::runsteps::parsePrinterReport(*msg);
  }
  return 0;
}
