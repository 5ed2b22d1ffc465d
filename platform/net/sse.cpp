/*
 * Writes and reads the server-sent events text format. The writer sends its headers on
 * construction, then builds each event or comment as one string, writes it and flushes. The parser
 * takes chunks cut at any point, gathers characters into a partial line, and hands each finished
 * line to a method that collects fields until a blank line releases the event.
 */
#include "platform/net/sse.hpp"

#include <charconv>

namespace qvl::net {

SSEWriter::SSEWriter(ResponseWriter& w) : w_(w) {
  w_.Header().Set("Content-Type", "text/event-stream");
  w_.Header().Set("Cache-Control", "no-cache");
  w_.Header().Set("Connection", "keep-alive");
  w_.WriteHeader(200);
  (void)w_.Flush();  // a failure shows again on the first Send
}

namespace {

// Appends "field: value" lines, one per line of `value`.
void Lines(std::string& out, std::string_view field, std::string_view value) {
  for (;;) {
    size_t nl = value.find_first_of("\r\n");
    out.append(field);
    out.append(": ");
    out.append(value.substr(0, nl));
    out.push_back('\n');
    if (nl == std::string_view::npos) return;
    // CRLF counts as one break, so "a\r\nb" gives two lines, not three.
    if (value[nl] == '\r' && nl + 1 < value.size() && value[nl + 1] == '\n') ++nl;
    value.remove_prefix(nl + 1);
  }
}

// A field that must stay on one line (id, event type).
std::string OneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // A raw break here would end the field and let the rest be read as another field.
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

Result<> SSEWriter::Send(std::string_view event, std::string_view data, std::string_view id) {
  std::string out;
  if (!id.empty()) out += "id: " + OneLine(id) + "\n";
  if (!event.empty()) out += "event: " + OneLine(event) + "\n";
  Lines(out, "data", data);
  out.push_back('\n');
  if (auto r = w_.Write(out); !r) return r;
  return w_.Flush();
}

Result<> SSEWriter::Comment(std::string_view text) {
  std::string out;
  // The empty field name yields ": text", which the parser skips.
  Lines(out, "", text);
  out.push_back('\n');
  if (auto r = w_.Write(out); !r) return r;
  return w_.Flush();
}

std::vector<SSEEvent> SSEParser::Feed(std::string_view chunk) {
  std::vector<SSEEvent> out;
  for (char c : chunk) {
    // A CR ends the line at once, so its LF may arrive in the next chunk; the flag outlives the
    // call.
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') continue;  // the LF of a CRLF
    }
    if (c == '\r' || c == '\n') {
      pending_cr_ = c == '\r';
      Line(partial_, out);
      partial_.clear();
      continue;
    }
    partial_.push_back(c);
  }
  return out;
}

void SSEParser::Line(std::string_view line, std::vector<SSEEvent>& out) {
  if (line.empty()) {
    if (has_fields_) {
      SSEEvent ev;
      ev.event = std::move(event_);
      ev.data = std::move(data_);
      // Copied, not moved: the id carries over to later events until replaced.
      ev.id = last_id_;
      ev.retry = retry_;
      out.push_back(std::move(ev));
    }
    event_.clear();
    data_.clear();
    has_data_ = false;
    has_fields_ = false;
    retry_.reset();
    return;
  }
  if (line.front() == ':') return;  // comment
  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // Tests the flag, not the text, so an empty first data line still counts: "data:" then
    // "data:x" gives "\nx".
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
    has_fields_ = true;
  } else if (field == "event") {
    event_ = std::string(value);
    has_fields_ = true;
  } else if (field == "id") {
    // Leaves has_fields_ alone, so a block with only an id emits no event.
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (field == "retry") {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The whole value must be digits: "1500" is taken, "15s" and "-5" are ignored.
    if (ec == std::errc() && p == value.data() + value.size() && !value.empty() && value.front() != '-') retry_ = v;
  }
}

}  // namespace qvl::net
