/*
 * Writes an operation's outcome as one HTTP reply; the overloads differ only in how a refusal is
 * written, and write errors are dropped.
 */
#include "platform/runnerkit/answer.hpp"

namespace qvl::runnerkit {

void WriteAnswer(net::ResponseWriter& w, const std::expected<base::Json, DoorError>& a, int status) {
  if (!a) {
    (void)WriteDoorError(w, a.error());
    return;
  }
  (void)WriteJSONValue(w, status, *a);
}

void WriteAnswer(net::ResponseWriter& w, const Answer& a, int status) {
  if (!a) {
    WriteRefusal(w, a.error());
    return;
  }
  (void)WriteJSONValue(w, status, *a);
}

}  // namespace qvl::runnerkit
