// A file server on loopback for the hub, registry, download and install
// tests: it serves the bodies the test put under each path, honours a byte
// range unless told not to, can answer every range with 416, and can cut a
// body short by closing the connection after some bytes. A body put under
// "path?query" answers that query of the path, and header fields can be
// added to what one path sends. It keeps what it was asked.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/text.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"

namespace qvl::catalog::testing {

struct Asked {
  std::string path;
  std::string range;
  std::string query;  // raw, without the "?"
};

class FileServer {
 public:
  FileServer() {
    (void)mux_.Handle("GET /", [this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); });
    server_ = std::make_unique<net::testing::TestServer>(mux_.AsHandler());
  }

  // The base address, without a trailing "/".
  [[nodiscard]] std::string URL() const { return server_->URL(""); }
  [[nodiscard]] std::string URL(std::string_view path) const { return server_->URL(path); }

  void Put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  // `name: value` goes with every answer of `path` (as given to Put).
  void AddHeader(const std::string& path, std::string name, std::string value) {
    std::lock_guard lock(mu_);
    headers_[path].emplace_back(std::move(name), std::move(value));
  }
  // The server sends the whole file for a range request.
  void IgnoreRange(bool on) {
    std::lock_guard lock(mu_);
    ignore_range_ = on;
  }
  // Every range request is answered 416.
  void RefuseRanges(bool on) {
    std::lock_guard lock(mu_);
    refuse_ranges_ = on;
  }
  // Range requests are answered 206 from byte `n` whatever they asked for
  // (a broken cache); a negative `n` answers them as asked again.
  void ResumeAt(int64_t n) {
    std::lock_guard lock(mu_);
    resume_at_ = n;
  }
  // The next answers stop after `n` bytes of body and the connection closes;
  // a negative `n` sends whole bodies again.
  void CutAfter(int64_t n) {
    std::lock_guard lock(mu_);
    cut_after_ = n;
  }
  [[nodiscard]] std::vector<Asked> Requests() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  void Serve(net::ResponseWriter& w, net::Request& r) {
    std::string body;
    bool found = false;
    bool ignore = false;
    bool refuse = false;
    int64_t cut = -1;
    int64_t resume_at = -1;
    std::vector<std::pair<std::string, std::string>> extra;
    {
      std::lock_guard lock(mu_);
      asked_.push_back({r.Path(), r.Header().Get("Range"), r.RawQuery()});
      auto it = r.RawQuery().empty() ? files_.end() : files_.find(r.Path() + "?" + r.RawQuery());
      if (it == files_.end()) it = files_.find(r.Path());
      if (it != files_.end()) {
        body = it->second;
        found = true;
        if (auto h = headers_.find(it->first); h != headers_.end()) extra = h->second;
      }
      ignore = ignore_range_;
      refuse = refuse_ranges_;
      cut = cut_after_;
      resume_at = resume_at_;
    }
    if (!found) {
      w.WriteHeader(404);
      (void)w.Write("not found\n");
      return;
    }
    int status = 200;
    std::string content_range;
    const std::string range = r.Header().Get("Range");
    if (!range.empty() && !ignore) {
      if (refuse) {
        w.Header().Set("Content-Range", "bytes */" + std::to_string(body.size()));
        w.WriteHeader(416);
        return;
      }
      auto from = base::ParseInt(base::TrimSuffix(base::TrimPrefix(range, "bytes="), "-"), 10);
      size_t start = from && *from >= 0 ? static_cast<size_t>(*from) : 0;
      if (resume_at >= 0) start = static_cast<size_t>(resume_at);
      if (start >= body.size()) {
        w.WriteHeader(416);
        return;
      }
      content_range = "bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) + "/" +
                      std::to_string(body.size());
      body = body.substr(start);
      status = 206;
    }
    if (cut < 0 || cut >= static_cast<int64_t>(body.size())) {
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Header().Set("Content-Length", std::to_string(body.size()));
      for (const auto& [name, value] : extra) w.Header().Add(name, value);
      if (!content_range.empty()) w.Header().Set("Content-Range", content_range);
      w.WriteHeader(status);
      (void)w.Write(body);
      return;
    }
    // Promise the whole body, send part of it and hang up.
    auto conn = w.TakeOver();
    if (!conn) return;
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                       (content_range.empty() ? std::string() : "Content-Range: " + content_range + "\r\n") +
                       "Connection: close\r\n\r\n";
    head += body.substr(0, static_cast<size_t>(cut));
    for (size_t at = 0; at < head.size();) {
      const ssize_t n = ::send(conn->Fd(), head.data() + at, head.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::shutdown(conn->Fd(), SHUT_RDWR);
  }

  net::Mux mux_;
  std::unique_ptr<net::testing::TestServer> server_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> headers_;
  bool ignore_range_ = false;
  bool refuse_ranges_ = false;
  int64_t cut_after_ = -1;
  int64_t resume_at_ = -1;
  std::vector<Asked> asked_;
};

}  // namespace qvl::catalog::testing
