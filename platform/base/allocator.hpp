// The process's allocator, where a program needs to say how it should
// treat freed memory.
#pragma once

#include <chrono>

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

// Gives back to the system what the calling thread's allocator keeps of
// memory freed since: its pages left empty, including by other threads'
// frees of blocks it handed out, which only the thread itself sweeps up,
// and only when it allocates again. A thread that goes idle after work
// calls it before it waits, so that what it held for the work does not
// stay resident while it sleeps; not per request, since it walks the
// thread's pages (a few microseconds for a small heap). Does nothing where
// the build does not link the allocator.
void ReturnThreadFreedMemory();

// How long a thread that has worked waits quietly before it calls
// ReturnThreadFreedMemory: short enough that an idle process soon holds
// only what it uses, long enough that a thread busy with a stream of
// requests never does it between two of them.
inline constexpr std::chrono::milliseconds kQuietBeforeReturningMemory{100};

// While it lives, what the calling thread allocates comes from pages of
// its own, apart from the thread's other memory; when it ends, the pages
// left empty go back to the system at once and the blocks still in use
// join the thread's memory as if allocated there. For work whose passing
// allocations grow with what it covers (a listing of every shell built as
// a tree, encoded and sent): mixed into the pages of what stays, such
// allocations leave those pages resident after they are freed, for as long
// as any block in them lives. Made and ended on one thread, innermost
// first; does nothing where the build does not link the allocator.
class ScratchHeap {
 public:
  ScratchHeap();
  ~ScratchHeap();
  ScratchHeap(const ScratchHeap&) = delete;
  ScratchHeap& operator=(const ScratchHeap&) = delete;

 private:
  void* heap_ = nullptr;
  void* prev_ = nullptr;
};

}  // namespace qvl::base
