// The process's allocator, where a program needs to say how it should
// treat freed memory.
#pragma once

namespace qvl::base {

// Asks the allocator to give memory back to the system soon after it is
// freed: the pages of a thread that has ended, pages left empty by a free,
// and spans of a segment no longer in use, rather than keeping all of them
// resident for later use. For a long-running process whose work comes in
// bursts (a daemon at rest after indexing a workspace, a shell holder), so
// that what it holds at rest is what it uses. Call it first thing in main.
// Where the build does not link the allocator this tunes (the sanitized
// build uses the sanitizers' own), it does nothing.
void ReturnFreedMemoryPromptly();

}  // namespace qvl::base
