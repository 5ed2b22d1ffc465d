// The session brief: when an agent session starts in a repository it is
// told where it is and how to work there: the project, branch and session,
// its seat in the repository's room of sessions, the person's notes for the
// task at hand, whether the machine's runner answers, and the fixed
// paragraph on using the door's tools before plain file reads.
//
//   std::string root = agentbrief::Root(cwd);
//   std::string branch = agentbrief::Branch(root);
//   std::string key = agentbrief::TaskKey(branch);
//   std::string text = agentbrief::Text(root, agentbrief::Project(root), branch, session, seat, runner_up, key,
//                                       agentbrief::Notes(key));
//
// Nothing here fails loudly: a reader that cannot read its file answers
// empty, and the brief says what it knows.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::agentbrief {

// The brief as plain text, its lines joined with line feeds.
[[nodiscard]] std::string Text(std::string_view root, std::string_view project, std::string_view branch,
                               std::string_view session, std::string_view seat, bool runner_up,
                               std::string_view task_key, const std::vector<std::string>& notes);

// The brief as the answer of a session-start hook:
// {"hookSpecificOutput":{"additionalContext":<text>,"hookEventName":"SessionStart"}}.
[[nodiscard]] std::string Hook(std::string_view root, std::string_view project, std::string_view branch,
                               std::string_view session, std::string_view seat, bool runner_up,
                               std::string_view task_key, const std::vector<std::string>& notes);

// The nearest folder at or above `folder` that holds a `.git` entry (a
// folder or a file); "" when there is none.
[[nodiscard]] std::string Root(std::string_view folder);
// The current branch of the working copy at `root` (a linked worktree's own
// HEAD through its gitdir file); nine characters of the commit for a
// detached head; "" when unknown.
[[nodiscard]] std::string Branch(std::string_view root);
// The project name: the main worktree's folder name for a linked worktree,
// else the root's own name; "" for an empty root.
[[nodiscard]] std::string Project(std::string_view root);
// The task key in a branch name (feature/qvl-123-fix gives QVL-123); "".
[[nodiscard]] std::string TaskKey(std::string_view branch);
// The names (without ".md") of the person's notes for `key`, sorted.
[[nodiscard]] std::vector<std::string> Notes(std::string_view key);

// Where the notes folders live: ~/.quorvel/notes, or "" without a home
// folder. Replaceable for tests and embedders; returns the previous one.
using NotesRootFunc = std::function<std::string()>;
NotesRootFunc SetNotesRoot(NotesRootFunc f);

}  // namespace qvl::agentbrief
