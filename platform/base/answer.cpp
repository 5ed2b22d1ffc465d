/*
 * Takes an answer byte by byte, leaving what follows the line break unread.
 */
#include "platform/base/answer.hpp"

#include "platform/base/text.hpp"

namespace qvl::base {

Answer ReadAnswer(std::istream& in, size_t max) {
  Answer a;
  for (char c = 0; in.get(c);) {
    if (c == '\n') {
      a.status = Answer::kLine;
      return a;
    }
    // Tested after the line break, so with max 2 "ab\n" is a line but "abc" is too long.
    if (a.text.size() == max) {
      a.status = Answer::kTooLong;
      a.text.clear();
      return a;
    }
    a.text.push_back(c);
  }
  a.status = Answer::kEnded;
  return a;
}

std::string Answer::Word() const { return status == kTooLong ? std::string() : ToLower(TrimSpace(text)); }

}  // namespace qvl::base
