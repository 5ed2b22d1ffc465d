// Earlier conversations of a working copy, found by the header records of
// the transcripts in the conversations folder, and the three doors that
// carry one on: `--continue` (the newest), `--resume` (a numbered picker,
// or `--resume=<n>`) and "/resume".
//
//   auto list = qvl::resume::Sessions(folder, root);   // newest first
//   int code = qvl::resume::Reopen(session, true, false, "", lines, out, err);
#pragma once

#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "runner/internal/agent/gate/gate.hpp"
#include "runner/internal/agent/session/session.hpp"
#include "platform/term/term.hpp"

namespace qvl::resume {

// One earlier conversation.
struct SessionInfo {
  std::string Path;
  std::string Title;   // its first prompt
  std::string At;      // "20060102-150405" of its file name
  std::string Branch;
};

// What a transcript's first line says.
struct HeaderInfo {
  std::string Root, Branch, Model, Title;
};

// The header of the transcript at `path`.
[[nodiscard]] Result<HeaderInfo> ReadHeader(const std::string& path);
// True when `a` and `b` name the same folder, links resolved.
[[nodiscard]] bool SameRoot(const std::string& a, const std::string& b);
// The conversations of `root` in `folder`, newest first; unreadable and
// foreign files are left out.
[[nodiscard]] Result<std::vector<SessionInfo>> Sessions(const std::string& folder, const std::string& root);
// The newest conversation of `root`.
[[nodiscard]] Result<SessionInfo> Latest(const std::string& folder, const std::string& root);

// Carries on an earlier conversation at the start of `qvl code`; the exit
// code (0: go on with the session).
[[nodiscard]] int Reopen(session::Session& s, bool cont, bool resume_given, const std::string& resume_value,
                         gate::LineSource& in, term::Writer& out, term::Writer& err);

}  // namespace qvl::resume
