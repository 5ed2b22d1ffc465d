// Feeds arbitrary bytes to the journal's line reader (a line it accepts must
// encode to a line that reads back as the same event) and, as the text of
// a Claude Code conversation, to the reader of its pasted pictures. All in
// memory: the file reader around the picture reader only splits lines. The
// same bytes, written to a conversation file, go through every conversation
// reader: summaries of both programs, transcript pages, what was said and
// the last line; the transcript pages, first read and read again, must
// equal those of a whole decode of every line, and its lines read ahead
// are those read plainly. A line the lazy reader takes, the full decoder
// takes too, every member reading the same, and read in a batch of lines
// it reads as it reads alone.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/json.hpp"

#include "platform/base/text.hpp"
#include "runner/internal/foundation/journal/ahead.hpp"
#include "runner/internal/foundation/journal/event.hpp"
#include "runner/internal/foundation/journal/linejson.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"
#include "runner/internal/foundation/journal/transcript.hpp"

namespace {

// A conversation file holding `input`.
const std::string& conversationFile(std::string_view input) {
  return qvl::base::FuzzInputFile("qvl-fuzz-conv", "rollout-fuzz.jsonl", input);
}

// Everything a page says, to compare two reads by.
std::string pageText(const qvl::journal::Transcript& t) {
  qvl::base::Json items = qvl::base::Json::array();
  for (const auto& i : t.Items) items.push_back(qvl::journal::TranscriptItemJSON(i));
  return qvl::base::Marshal(qvl::base::Json::object(
      {{"items", items},
       {"next", t.Next},
       {"model", t.Model},
       {"project", t.Project},
       {"context", t.Context ? qvl::journal::TranscriptContextJSON(*t.Context) : qvl::base::Json()},
       {"error", t.ReadError.has_value()}}));
}

// Every member of every object of `want` read through `got` by its name,
// and a few names it lacks, as the full decoder reads them.
void sameMembers(const qvl::journal::linejson::Value& got, const qvl::base::Json& want) {
  if (want.is_object()) {
    if (!got.is_object()) std::abort();
    for (const auto& member : want.as_object()) {
      const qvl::base::Json& v = *want.find(member.first);
      if (qvl::base::Marshal(got[member.first].decode()) != qvl::base::Marshal(v)) std::abort();
      sameMembers(got[member.first], v);
    }
    for (std::string_view absent : {"", "type", "message", "content", "text"}) {
      if (want.find(absent) == nullptr && !got[absent].is_null()) std::abort();
    }
  } else if (want.is_array()) {
    if (!got.is_array()) std::abort();
    size_t i = 0;
    for (const auto& e : got.as_array()) {
      if (i >= want.as_array().size()) std::abort();
      sameMembers(e, want.as_array()[i++]);
    }
    if (i != want.as_array().size()) std::abort();
  } else if (qvl::base::Marshal(got.decode()) != qvl::base::Marshal(want)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto ev = qvl::journal::DecodeLine(input);
  if (ev) {
    std::string line = qvl::journal::EncodeLine(*ev);
    auto again = qvl::journal::DecodeLine(line);
    if (!again || qvl::journal::EncodeLine(*again) != line) std::abort();
  }
  for (int64_t n : {1, 2, 7}) {
    auto pic = qvl::journal::ClaudeAttachmentIn(input, n, 1 << 16);
    if (pic && pic->TooLarge != pic->Bytes.empty()) std::abort();
    if (pic && pic->Bytes.size() > (1 << 16)) std::abort();
  }
  {
    qvl::journal::linejson::Doc doc;
    if (doc.Read(input)) {
      auto whole = qvl::base::Unmarshal(input);
      if (!whole) std::abort();
      sameMembers(doc.root(), *whole);
    }
    // Each of its lines, read in one batch, reads as it reads alone.
    qvl::journal::linejson::Batch batch;
    batch.Read(input);
    qvl::journal::linejson::Doc alone;
    for (size_t i = 0; i < batch.size(); ++i) {
      const bool taken = batch.Point(i, doc);
      if (taken != alone.Read(batch.Line(i))) std::abort();
      if (taken && qvl::base::Marshal(doc.root().decode()) != qvl::base::Marshal(alone.root().decode())) std::abort();
    }
  }
  const std::string& file = conversationFile(input);
  // Read ahead in small chunks (at most about 32 of them), the file's
  // lines are those the plain reader gives.
  if (auto fd = qvl::journal::lines::openConversation(file)) {
    const size_t chunk = std::max<size_t>(16, input.size() / 32);
    const size_t max_line = 4 * chunk;
    std::vector<std::pair<std::string, int64_t>> plain;
    std::vector<std::pair<std::string, int64_t>> ahead;
    (void)qvl::journal::lines::eachLineFrom(fd->get(), file, 0, max_line, [&](std::string_view l, int64_t end) {
      plain.emplace_back(l, end);
      return true;
    });
    const qvl::journal::lines::AheadOptions o{.chunk = chunk, .long_line = 2 * chunk, .at_least = 0, .workers = 2};
    (void)qvl::journal::lines::eachLineAhead(
        fd->get(), file, 0, static_cast<int64_t>(input.size()), max_line,
        [&](std::string_view l, int64_t end, const qvl::journal::linejson::Doc*) {
          ahead.emplace_back(l, end);
          return true;
        },
        o);
    if (plain != ahead) std::abort();
  }
  for (std::string_view agent : {"claude", "codex"}) {
    auto info = qvl::journal::SummarizeSession(file, agent);
    if (qvl::base::RuneCount(info.Title) > 121) std::abort();
    // The file is written anew in place for every input, which kept
    // reading states do not survive: they are dropped first.
    qvl::journal::ForgetTranscriptReads();
    auto page = qvl::journal::ReadTranscript(file, agent, 1, 3);
    if (pageText(page) != pageText(qvl::journal::ReadTranscriptWhole(file, agent, 1, 3))) std::abort();
    for (auto [after, limit] : {std::pair<int64_t, int>{0, 500}, {2, 1}, {1, 3}}) {
      if (pageText(qvl::journal::ReadTranscript(file, agent, after, limit)) !=
          pageText(qvl::journal::ReadTranscriptWhole(file, agent, after, limit))) {
        std::abort();
      }
    }
    if (page.Items.size() > 3 || page.Next < 1) std::abort();
    for (const auto& item : page.Items) {
      if (item.Seq <= 1 || item.Text.size() > qvl::journal::kMaxItemText + 64) std::abort();
    }
    if (qvl::base::RuneCount(qvl::journal::LastLine(file, agent)) > 121) std::abort();
  }
  auto said = qvl::journal::SessionSaid(file, 5);
  if (!said || said->size() > 5) std::abort();
  return 0;
}
