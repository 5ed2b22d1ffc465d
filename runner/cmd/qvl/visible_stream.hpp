// The stream filter of the entry: a command's standard error, and the
// engine's standard output, go through the visible filter as they are
// written.
//
//   const qvl::entry::VisibleStream shown(err);   // until the end of the scope
//   err << refusal;                               // its controls shown as text
#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "platform/term/term.hpp"

namespace qvl::entry {

// A stream as a command writes to it: what it prints goes on through
// `term::Visible`, so an escape sequence in a runner's refusal, in git's
// words, in a file or branch name or in another machine's reply is shown as
// text instead of acting on the terminal. The bytes go on at once, write by
// write; only the start of a character split between two writes waits for
// the rest of it. Like the standard streams it stands in for, it may be
// written from several threads at once.
class VisibleBuf : public std::streambuf {
 public:
  explicit VisibleBuf(std::streambuf* to) : to_(to) {}
  VisibleBuf(const VisibleBuf&) = delete;
  VisibleBuf& operator=(const VisibleBuf&) = delete;

  // Writes out what still waits, a split character included.
  void Finish() {
    const std::lock_guard lock(mu_);
    pass(held_.size());
    (void)to_->pubsync();
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::lock_guard lock(mu_);
    held_.append(s, static_cast<size_t>(n));
    return pass(held_.size() - splitTail(held_)) ? n : 0;
  }

  int sync() override {
    const std::lock_guard lock(mu_);
    return to_->pubsync();
  }

 private:
  // The length of an unfinished UTF-8 sequence at the end of `text`.
  static size_t splitTail(std::string_view text) {
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      const auto b = static_cast<unsigned char>(text[text.size() - back]);
      if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      return need > back ? back : 0;
    }
    return 0;
  }

  // Sends the first `n` held bytes on, made visible.
  bool pass(size_t n) {
    if (n == 0) return true;
    const std::string shown = term::Visible(std::string_view(held_).substr(0, n));
    held_.erase(0, n);
    return to_->sputn(shown.data(), static_cast<std::streamsize>(shown.size())) ==
           static_cast<std::streamsize>(shown.size());
  }

  std::mutex mu_;
  std::streambuf* to_;
  std::string held_;
};

// Puts a `VisibleBuf` under a stream for as long as it lives, and gives the
// stream its own buffer back after.
class VisibleStream {
 public:
  explicit VisibleStream(std::ostream& stream) : stream_(stream), buf_(stream.rdbuf()) { old_ = stream_.rdbuf(&buf_); }
  ~VisibleStream() {
    stream_.flush();
    buf_.Finish();
    const std::ios_base::iostate state = stream_.rdstate();
    stream_.rdbuf(old_);
    stream_.setstate(state);
  }
  VisibleStream(const VisibleStream&) = delete;
  VisibleStream& operator=(const VisibleStream&) = delete;

 private:
  std::ostream& stream_;
  VisibleBuf buf_;
  std::streambuf* old_ = nullptr;
};

}  // namespace qvl::entry
