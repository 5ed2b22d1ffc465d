#include "platform/base/allocator.hpp"

#include <dlfcn.h>
#include <mimalloc.h>

namespace qvl::base {

void ReturnFreedMemoryPromptly() {
  // Looked up rather than called, so that a program built without mimalloc
  // links and runs all the same.
  using SetOption = void (*)(mi_option_t, long);
  auto set = reinterpret_cast<SetOption>(::dlsym(RTLD_DEFAULT, "mi_option_set"));
  if (set == nullptr) return;
  // The runner's threads come and go (the task starter's): what an ended
  // thread leaves is given back, not kept until another thread claims it.
  set(mi_option_abandoned_page_decommit, 1);
  // A page left empty by a free is given back...
  set(mi_option_page_reset, 1);
  // ... and so is a span of a segment once it is unused, without waiting
  // for the thread to allocate again (an idle thread never does).
  //
  // The price: memory freed and allocated again comes fresh from the
  // kernel, a page fault a page. A decoded JSON tree takes four to five times
  // its text, so a 1 MB body faults in about 1,240 pages at every decode
  // once the last tree is freed, and a decode takes two to three times as
  // long as with the pages kept. A delay does not buy both: the allocator
  // purges a segment's delayed spans only when its thread allocates a page
  // in that segment again, so after one large decode tens of megabytes
  // stay resident for good, forced collection or not.
  set(mi_option_decommit_delay, 0);
}

void ReturnThreadFreedMemory() {
  using Collect = void (*)(bool);
  static const Collect collect = reinterpret_cast<Collect>(::dlsym(RTLD_DEFAULT, "mi_collect"));
  // Not forced: a forced collection also gives back the pages the thread
  // keeps aside for its next allocations, which it would only fault in
  // again.
  if (collect != nullptr) collect(false);
}

namespace {

// The allocator's heap calls, looked up once (all null without it).
struct HeapCalls {
  using New = mi_heap_t* (*)();
  using SetDefault = mi_heap_t* (*)(mi_heap_t*);
  using Collect = void (*)(mi_heap_t*, bool);
  using Delete = void (*)(mi_heap_t*);
  New make = nullptr;
  SetDefault set = nullptr;
  Collect collect = nullptr;
  Delete drop = nullptr;
  HeapCalls() {
    auto make_fn = reinterpret_cast<New>(::dlsym(RTLD_DEFAULT, "mi_heap_new"));
    auto set_fn = reinterpret_cast<SetDefault>(::dlsym(RTLD_DEFAULT, "mi_heap_set_default"));
    auto collect_fn = reinterpret_cast<Collect>(::dlsym(RTLD_DEFAULT, "mi_heap_collect"));
    auto drop_fn = reinterpret_cast<Delete>(::dlsym(RTLD_DEFAULT, "mi_heap_delete"));
    if (make_fn == nullptr || set_fn == nullptr || collect_fn == nullptr || drop_fn == nullptr) return;
    make = make_fn;
    set = set_fn;
    collect = collect_fn;
    drop = drop_fn;
  }
};

const HeapCalls& heapCalls() {
  static const HeapCalls calls;
  return calls;
}

}  // namespace

ScratchHeap::ScratchHeap() {
  const HeapCalls& mi = heapCalls();
  if (mi.make == nullptr) return;
  mi_heap_t* heap = mi.make();
  if (heap == nullptr) return;
  heap_ = heap;
  prev_ = mi.set(heap);
}

ScratchHeap::~ScratchHeap() {
  if (heap_ == nullptr) return;
  const HeapCalls& mi = heapCalls();
  auto* heap = static_cast<mi_heap_t*>(heap_);
  mi.set(static_cast<mi_heap_t*>(prev_));
  // Forced: the pages left empty are freed now, not kept for the heap's
  // next allocations (it has none); deleting it moves what is still in
  // use to the thread's own heap.
  mi.collect(heap, true);
  mi.drop(heap);
}

}  // namespace qvl::base
