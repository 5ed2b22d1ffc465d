#include "platform/net/fuzz/feed_request.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/base/text.hpp"
#include "platform/net/loopback.hpp"
#include "platform/net/request_reader.hpp"

namespace qvl::net::fuzz {

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// A Host that the loopback check lets through names this machine by the
// URL reader too, and holds nothing but a name, an address and a port.
void CheckHost(std::string_view host) {
  if (!IsLoopbackHostHeader(host)) return;
  Require(host.find_first_not_of("0123456789abcdefABCDEFlLoOcCaAhHsStTfF.:[]") == std::string_view::npos);
  Require(IsLoopbackURL("http://" + std::string(host) + "/"));
}

}  // namespace

void FeedRequest(std::string_view data) {
  if (data.empty()) return;
  // The first byte says how the rest arrives: its low seven bits pick
  // pieces of 1 to 128 bytes; its top bit picks the server's own limits,
  // else small ones that the fuzzer reaches without huge inputs.
  auto control = static_cast<unsigned char>(data.front());
  data.remove_prefix(1);
  size_t piece = (control & 0x7f) + 1;
  RequestLimits limits;
  if ((control & 0x80) == 0) {
    limits.max_header_bytes = 4096;
    limits.max_field_bytes = 1024;
    limits.max_fields = 32;
    limits.max_chunk_meta_bytes = 512;
  }
  RequestReader reader(limits);

  std::string pending;  // received, not consumed
  size_t offered = 0;   // bytes of `data` moved into `pending`
  auto arrive = [&] {
    if (offered >= data.size()) return false;
    size_t n = std::min(piece, data.size() - offered);
    pending.append(data.substr(offered, n));
    offered += n;
    return true;
  };

  for (int request = 0; request < 16; ++request) {
    reader.Reset();
    RequestReader::Status st;
    for (;;) {
      size_t used = 0;
      st = reader.ReadHeader(pending, &used);
      Require(used <= pending.size());
      pending.erase(0, used);
      if (st != RequestReader::Status::kNeedMore) break;
      // What waits for the rest of a head stays under the head's limit.
      Require(pending.size() < limits.max_header_bytes + 4096);
      if (!arrive()) return;
    }
    if (st != RequestReader::Status::kDone) {
      Require(!reader.Error().empty());
      return;
    }
    Require(reader.HeaderDone());
    Require(reader.FieldCount() <= limits.max_fields);
    for (size_t i = 0; i < reader.FieldCount(); ++i) {
      Require(reader.FieldName(i).size() + reader.FieldValue(i).size() <= limits.max_field_bytes);
      if (base::EqualFoldASCII(reader.FieldName(i), "Host")) CheckHost(reader.FieldValue(i));
    }
    Require(!reader.Method().empty());
    (void)reader.KeepAlive();
    if (!reader.Check().empty()) return;  // answered 400
    Require(!reader.Target().empty());

    int64_t declared = reader.ContentLength();
    int64_t body = 0;
    char out[37];
    while (!reader.BodyDone()) {
      size_t used = 0, produced = 0;
      st = reader.ReadBody(pending, out, sizeof out, &used, &produced);
      Require(used <= pending.size() && produced <= sizeof out);
      pending.erase(0, used);
      body += static_cast<int64_t>(produced);
      if (st == RequestReader::Status::kBad || st == RequestReader::Status::kTooLarge) {
        Require(!reader.Error().empty());
        return;
      }
      if (st == RequestReader::Status::kDone) break;
      if (produced == 0 && used == 0) {
        // Waiting for a chunk-size line or the trailers: bounded too.
        Require(pending.size() < limits.max_chunk_meta_bytes);
        if (!arrive()) return;
      }
    }
    if (declared >= 0) Require(body == declared);
  }
}

}  // namespace qvl::net::fuzz
