/*
 * Turns events into marks and writes them to the marker's writer. Encode builds the bytes, Send
 * writes them in one call, and Block and Ask prepare the fields and take an id from one counter
 * shared by the process, so ids of the two kinds do not clash. NewMarker decides whether there is
 * a marker at all; Send, Block and Ask treat a null one as switched off.
 */
#include "runner/internal/agent/marks/marks.hpp"

#include <atomic>
#include <cstdlib>

#include "platform/term/words.hpp"

namespace qvl::marks {

namespace {

std::atomic<int64_t> g_next_id{0};

}  // namespace

std::unique_ptr<Marker> NewMarker(term::Writer* out) {
  if (out == nullptr) return nullptr;
  const char* v = std::getenv("QUORVEL_MARKS");
  if (v == nullptr || std::string_view(v) != "1") return nullptr;
  if (!term::IsTerminal(*out)) return nullptr;
  return std::make_unique<Marker>(out);
}

std::string Encode(std::string_view type, const base::Json& fields) {
  base::Json body = base::Json::object();
  body.as_object().emplace_back("v", base::Json(1));
  body.as_object().emplace_back("t", base::Json(type));
  if (fields.is_object()) {
    for (const auto& [k, v] : fields.items()) body.as_object().emplace_back(k, v);
  }
  // Sorting comes after v and t are added, so they land among the fields by name, for example t
  // between state and tokens.
  auto wire = base::MarshalChecked(base::SortKeys(std::move(body)));
  if (!wire) return "";
  return "\x1b]7717;qvl;" + *wire + "\x07";
}

void Send(const Marker* m, std::string_view type, const base::Json& fields) {
  if (m == nullptr || m->out() == nullptr) return;
  const std::string bytes = Encode(type, fields);
  if (bytes.empty()) return;
  (void)m->out()->Write(bytes);
}

int64_t NextID() { return g_next_id.fetch_add(1) + 1; }

namespace {

base::Json BlockFields(int64_t id, std::string_view lang, std::string_view text) {
  int64_t lines = 0;
  if (!text.empty()) {
    // The count is the line breaks plus one: a, LF, b gives 2, while empty text stays at 0.
    lines = 1;
    for (const char c : text) lines += c == '\n' ? 1 : 0;
  }
  base::Json f = {{"id", id}, {"lang", lang}, {"lines", lines}};
  // An oversized text is left out whole; id, lang and lines still go.
  if (text.size() <= kMaxBlockText) f.as_object().emplace_back("text", base::Json(text));
  return f;
}

}  // namespace

std::string BlockBytes(std::string_view lang, std::string_view text) {
  return Encode("block", BlockFields(NextID(), lang, text));
}

void Block(const Marker* m, std::string_view lang, std::string_view text) {
  // Returning before NextID keeps a missing marker from using up an id.
  if (m == nullptr) return;
  Send(m, "block", BlockFields(NextID(), lang, text));
}

int64_t Ask(const Marker* m, std::string_view kind, std::string_view title) {
  if (m == nullptr) return 0;
  const int64_t id = NextID();
  base::Json keys = base::Json::array({base::Json{{"label", "Yes"}, {"send", "y\n"}},
                                       base::Json{{"label", "No"}, {"send", "n\n"}}});
  Send(m, "ask", base::Json{{"id", id}, {"keys", keys}, {"title", term::Clip(title, kMaxTitle)}, {"what", kind}});
  return id;
}

}  // namespace qvl::marks
