// Feeds arbitrary bytes to the ledger reader as a whole file. Whatever it
// holds, a listing keeps to its limit and its kind, and every entry it
// answers writes a line that reads back as the same entry; the file read in
// small pieces, with and without what an earlier listing measured of its
// first part, answers what the whole bytes answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "runner/internal/memory/memledger/memledger.hpp"

namespace {

std::string ListedText(const qvl::Result<std::vector<qvl::memledger::MemoryEntry>>& got) {
  if (!got) return "error: " + got.error().Message();
  std::string out;
  for (const auto& e : *got) out += qvl::base::Marshal(ToJSON(e)) + "\n";
  return out;
}

const std::string& FuzzDir() {
  // Never destroyed, so that the clean-up at exit can still name it.
  static const std::string* dir = [] {
    auto* d = new std::string(qvl::base::MakeTempDir("memledger-fuzz-").value_or(""));
    if (!d->empty()) std::atexit([] { (void)qvl::base::RemoveAll(FuzzDir()); });
    return d;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::memledger;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto all = ParseLedger(bytes, {.Kind = "", .From = {}, .Limit = 7});
  if (all && all->size() > 7) std::abort();
  auto kind = ParseLedger(bytes, {.Kind = "fact", .From = {}, .Limit = 0});
  if (kind) {
    for (const auto& e : *kind) {
      if (e.Kind != "fact") std::abort();
      MemoryEntry back;
      if (!FromLine(qvl::base::Marshal(ToJSON(e)), back) || back.ID != e.ID || back.Fact != e.Fact) std::abort();
    }
  }
  // The file in pieces: a first part, measured, then the rest appended.
  if (FuzzDir().empty()) return 0;
  const std::string path = qvl::base::Join(FuzzDir(), "memory-" + std::to_string(::getpid()) + ".jsonl");
  const MemoryQuery q{.Kind = "", .From = {}, .Limit = 5};
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  LedgerScan scan;
  {
    // A plain write: the file is this run's scratch, it needs no flush.
    qvl::base::Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (f.get() < 0 || ::write(f.get(), data, cut) != static_cast<ssize_t>(cut)) return 0;
  }
  if (ListedText(ListFile(path, q, 3, &scan)) != ListedText(ParseLedger(bytes.substr(0, cut), q))) std::abort();
  // The rest goes on in a plain append too: the ledger's appender would
  // begin a new line after a first part that ends inside one.
  const std::string rest = std::string(bytes.substr(cut)) + "\n";
  {
    qvl::base::Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (f.get() < 0 || ::write(f.get(), rest.data(), rest.size()) != static_cast<ssize_t>(rest.size())) return 0;
  }
  const std::string whole = std::string(bytes) + "\n";
  if (ListedText(ListFile(path, q, 5, &scan)) != ListedText(ParseLedger(whole, q))) std::abort();
  if (ListedText(ListFile(path, q, 64)) != ListedText(ParseLedger(whole, q))) std::abort();
  (void)qvl::base::Remove(path);
  return 0;
}
