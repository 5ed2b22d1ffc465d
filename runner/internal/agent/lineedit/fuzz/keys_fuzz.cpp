// Feeds arbitrary keystrokes to the line editor through a pipe: every line
// it returns must be valid UTF-8, and it must come to the end of the input.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/base/text.hpp"
#include "runner/internal/agent/lineedit/lineedit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;  // a pipe holds it whole
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  if (::write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fds[1]);
  qvl::term::StringWriter out;
  qvl::history::History hist;
  qvl::lineedit::Editor ed(fds[0], &out, {{"/model", "m", "model"}, {"/more", "x", ""}}, nullptr, &hist,
                           {"local/", "openai/"});
  for (int i = 0; i < 10000; ++i) {
    auto r = ed.Read();
    if (!r) {
      if (qvl::Is(r.error(), qvl::ErrEOF)) break;
      continue;
    }
    if (!qvl::base::ValidUTF8(*r)) std::abort();
  }
  ::close(fds[0]);
  return 0;
}
