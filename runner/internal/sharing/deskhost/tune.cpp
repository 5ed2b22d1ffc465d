#include "runner/internal/sharing/deskhost/tune.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

namespace qvl::deskhost {

namespace {

// The lines of an SDP without their endings, and the ending it uses.
struct Lines {
  std::vector<std::string_view> lines;
  std::string_view eol = "\r\n";
  bool trailing = false;  // the text ends with a line ending
};

Lines splitLines(std::string_view sdp) {
  Lines out;
  out.eol = sdp.find("\r\n") != std::string_view::npos || sdp.find('\n') == std::string_view::npos ? "\r\n" : "\n";
  size_t at = 0;
  while (at < sdp.size()) {
    size_t nl = sdp.find('\n', at);
    std::string_view line = sdp.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // A carriage return is part of the ending only before a line feed.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.lines.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
    if (at == sdp.size()) out.trailing = true;
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// The payload number at the start of `s` (digits up to a space or the end),
// or -1.
int payloadOf(std::string_view s, std::string_view* rest) {
  int pt = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pt);
  if (ec != std::errc() || pt < 0 || pt > 127) return -1;
  *rest = s.substr(static_cast<size_t>(p - s.data()));
  return pt;
}

// "a=rtpmap:<pt> <name>/<clock>..." as a codec, or pt -1.
Codec readRtpmap(std::string_view line) {
  Codec c;
  if (!line.starts_with("a=rtpmap:")) return c;
  std::string_view rest;
  const int pt = payloadOf(line.substr(9), &rest);
  if (pt < 0 || rest.empty() || rest.front() != ' ') return c;
  rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return c;
  c.name = std::string(rest.substr(0, slash));
  std::string_view clock = rest.substr(slash + 1);
  (void)std::from_chars(clock.data(), clock.data() + clock.size(), c.clock);
  c.pt = pt;
  return c;
}

// The payload of "a=fmtp:<pt> ..." (and the parameters in `params`), or -1.
int readFmtp(std::string_view line, std::string_view* params) {
  if (!line.starts_with("a=fmtp:")) return -1;
  std::string_view rest;
  const int pt = payloadOf(line.substr(7), &rest);
  if (pt < 0) return -1;
  if (!rest.empty() && rest.front() != ' ') return -1;
  *params = rest.empty() ? rest : rest.substr(1);
  return pt;
}

bool bitrated(std::string_view name) {
  return iequals(name, "H264") || iequals(name, "VP8") || iequals(name, "VP9") || iequals(name, "AV1");
}

}  // namespace

int FpsOr(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  if (value.empty() || ec != std::errc() || p != value.data() + value.size() || !std::isfinite(v) || v < 1 ||
      v > 120) {
    return 60;
  }
  return static_cast<int>(std::lround(v));
}

int BitrateFor(int width, int height, int fps) {
  if (width <= 0 || height <= 0) {
    width = 1920;
    height = 1080;
  }
  const double bps = static_cast<double>(width) * height * std::max(fps, 0) * 0.1;
  const double kbps = std::round(bps / 1000);
  return static_cast<int>(std::clamp(kbps, static_cast<double>(kMinKbps), static_cast<double>(kMaxKbps)));
}

std::string WithBitrates(std::string_view sdp, int max_kbps) {
  const Lines in = splitLines(sdp);
  const int start = std::min(kStartKbpsCap, max_kbps);
  const std::string params = fmt::format("x-google-start-bitrate={};x-google-max-bitrate={}", start, max_kbps);
  std::vector<std::string> out;
  out.reserve(in.lines.size() + 8);
  // Section by section: the payloads to tune are known once the section's
  // mapping lines are read, and its format lines may come before them.
  size_t i = 0;
  while (i < in.lines.size()) {
    size_t end = i + 1;
    while (end < in.lines.size() && !in.lines[end].starts_with("m=")) ++end;
    const bool video = in.lines[i].starts_with("m=video");
    std::set<int> tune;
    std::set<int> with_fmtp;
    if (video) {
      for (size_t k = i; k < end; ++k) {
        const Codec c = readRtpmap(in.lines[k]);
        if (c.pt >= 0 && bitrated(c.name)) tune.insert(c.pt);
        std::string_view p;
        const int fpt = readFmtp(in.lines[k], &p);
        if (fpt >= 0) with_fmtp.insert(fpt);
      }
    }
    for (size_t k = i; k < end; ++k) {
      const std::string_view line = in.lines[k];
      std::string_view p;
      const int fpt = video ? readFmtp(line, &p) : -1;
      if (fpt >= 0 && tune.contains(fpt) && p.find("x-google-start-bitrate") == std::string_view::npos) {
        out.push_back(p.empty() ? fmt::format("a=fmtp:{} {}", fpt, params) : fmt::format("{};{}", line, params));
        continue;
      }
      out.emplace_back(line);
      if (!video) continue;
      const Codec c = readRtpmap(line);
      if (c.pt >= 0 && tune.contains(c.pt) && !with_fmtp.contains(c.pt)) {
        out.push_back(fmt::format("a=fmtp:{} {}", c.pt, params));
        with_fmtp.insert(c.pt);  // a second mapping line of the payload adds no second one
      }
    }
    i = end;
  }
  std::string text;
  text.reserve(sdp.size() + out.size() * 2 + 256);
  for (size_t k = 0; k < out.size(); ++k) {
    text += out[k];
    if (k + 1 < out.size() || in.trailing) text += in.eol;
  }
  return text;
}

std::vector<Codec> VideoCodecs(std::string_view sdp) {
  const Lines in = splitLines(sdp);
  std::vector<Codec> out;
  size_t i = 0;
  while (i < in.lines.size() && !in.lines[i].starts_with("m=video")) ++i;
  if (i == in.lines.size()) return out;
  // "m=video <port> <proto> <pt> <pt> ..."
  std::vector<int> order;
  {
    std::string_view m = in.lines[i];
    int field = 0;
    while (!m.empty()) {
      const size_t sp = m.find(' ');
      std::string_view word = m.substr(0, sp);
      if (field >= 3) {
        std::string_view rest;
        const int pt = payloadOf(word, &rest);
        if (pt >= 0 && rest.empty() && order.size() < 128) order.push_back(pt);
      }
      ++field;
      if (sp == std::string_view::npos) break;
      m.remove_prefix(sp + 1);
    }
  }
  std::map<int, Codec> byPt;
  for (size_t k = i + 1; k < in.lines.size() && !in.lines[k].starts_with("m="); ++k) {
    Codec c = readRtpmap(in.lines[k]);
    if (c.pt >= 0) {
      if (!byPt.contains(c.pt)) byPt.emplace(c.pt, std::move(c));
      continue;
    }
    std::string_view p;
    const int fpt = readFmtp(in.lines[k], &p);
    if (fpt < 0) continue;
    auto it = byPt.find(fpt);
    if (it != byPt.end() && it->second.fmtp.empty()) it->second.fmtp = std::string(p);
  }
  // Format lines may come before their mapping lines.
  for (size_t k = i + 1; k < in.lines.size() && !in.lines[k].starts_with("m="); ++k) {
    std::string_view p;
    const int fpt = readFmtp(in.lines[k], &p);
    auto it = fpt >= 0 ? byPt.find(fpt) : byPt.end();
    if (it != byPt.end() && it->second.fmtp.empty()) it->second.fmtp = std::string(p);
  }
  std::set<int> seen;
  for (int pt : order) {
    auto it = byPt.find(pt);
    if (it != byPt.end() && seen.insert(pt).second) out.push_back(it->second);
  }
  return out;
}

std::vector<Codec> CodecOrder(std::vector<Codec> codecs) {
  auto rank = [](const Codec& c) {
    if (iequals(c.name, "H264")) {
      const size_t at = c.fmtp.find("profile-level-id=");
      return at != std::string::npos && c.fmtp.compare(at + 17, 2, "64") == 0 ? 0 : 1;
    }
    if (iequals(c.name, "VP9")) return 2;
    if (iequals(c.name, "VP8")) return 3;
    if (iequals(c.name, "AV1")) return 4;
    return 5;
  };
  std::stable_sort(codecs.begin(), codecs.end(), [&](const Codec& a, const Codec& b) { return rank(a) < rank(b); });
  return codecs;
}

std::vector<std::string> Mids(std::string_view sdp) {
  const Lines in = splitLines(sdp);
  std::vector<std::string> out;
  for (std::string_view line : in.lines) {
    if (line.starts_with("m=")) {
      if (out.size() >= 64) break;
      out.emplace_back();
    } else if (line.starts_with("a=mid:") && !out.empty() && out.back().empty()) {
      out.back() = std::string(line.substr(6, 64));
    }
  }
  return out;
}

}  // namespace qvl::deskhost
