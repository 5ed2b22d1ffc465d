// Records the thrower's frames when an exception is thrown inside a step, so
// that the catch at the step's boundary can report where it came from (the
// frames are gone by the time a catch block runs). The C++ runtime's
// __cxa_throw is wrapped at link time (--wrap=__cxa_throw, which the
// package hands to every program that links it; the runtime is linked
// statically, so there is no later definition to find at run time): every
// `throw` in the program, the runtime's own included, comes through here,
// and the real one is called at once. (The sanitized build links the
// runtime as a shared library, so there only the throws of our own objects
// do.) Nothing is recorded outside steps, so the cost elsewhere is one
// thread-local read.
#include "platform/safego/throw_hook.hpp"

#include <dlfcn.h>
#include <execinfo.h>

#include <string>
#include <typeinfo>

#include "platform/crash/crash.hpp"

// The type of the second parameter as the compiler itself declares this
// entry point: g++ spells it void*, clang std::type_info*. Either way it
// is the thrown type's std::type_info.
#if defined(__clang__)
using CxaThrowType = std::type_info;
#define QVL_CXA_THROW_NORETURN
#else
using CxaThrowType = void;
#define QVL_CXA_THROW_NORETURN [[noreturn]]
#endif
// The hook itself, defined at the end of this file.
extern "C" QVL_CXA_THROW_NORETURN void __wrap___cxa_throw(void* obj, CxaThrowType* type, void (*dest)(void*));

namespace qvl::safego::internal {
namespace {

constexpr int kMaxFrames = 64;

// Where the hook's own frame is among the recorded ones: the first, unless
// something between the hook and the C library's backtrace adds frames of
// its own (AddressSanitizer intercepts backtrace).
int hookFrame(void* const* frames, int n) {
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (::dladdr(frames[i], &info) != 0 && info.dli_saddr == reinterpret_cast<void*>(&__wrap___cxa_throw)) return i;
  }
  return 0;
}

struct ThrowRecord {
  void* frames[kMaxFrames];
  int n = 0;
  const std::type_info* type = nullptr;
};

thread_local int t_depth = 0;
thread_local ThrowRecord t_throw;

}  // namespace

void EnterStep() { ++t_depth; }
void LeaveStep() { --t_depth; }
void ClearThrow() { t_throw.n = 0; }

// Records the stack of the calling __cxa_throw. Always inlined, so that
// the innermost frame captured is __cxa_throw itself.
[[gnu::always_inline]] inline void Record(const std::type_info* type) {
  if (t_depth <= 0) return;
  t_throw.n = ::backtrace(t_throw.frames, kMaxFrames);
  t_throw.type = type;
}

std::string ThrowStack(const std::string& header_state) {
  const int at = hookFrame(t_throw.frames, t_throw.n);
  void* const* frames = t_throw.frames + at;
  const int n = t_throw.n - at;
  if (n < 2) return "";
  // frames[0] is the interposed __cxa_throw (the raise), frames[1] on are
  // the throwing function and its callers.
  std::string raise = crash::FormatStack(frames, 1, header_state);
  std::string rest = crash::FormatStack(frames + 1, n - 1, header_state);
  size_t raise_nl = raise.find('\n');
  size_t loc_nl = raise.find('\n', raise_nl + 1);
  std::string header = raise.substr(0, raise_nl);
  std::string location = raise.substr(loc_nl + 1);
  std::string type = t_throw.type != nullptr ? crash::Demangle(t_throw.type->name()) : std::string("unknown");
  std::string out = header + "\npanic(" + type + ")\n" + location;
  size_t rest_nl = rest.find('\n');
  if (rest_nl != std::string::npos) out += rest.substr(rest_nl);
  return out;
}

}  // namespace qvl::safego::internal

extern "C" {

// The runtime's own entry point, under the name the linker gives it.
QVL_CXA_THROW_NORETURN void __real___cxa_throw(void* obj, CxaThrowType* type, void (*dest)(void*));

// The entry point of `throw`. Records, then hands over to the real one.
QVL_CXA_THROW_NORETURN void __wrap___cxa_throw(void* obj, CxaThrowType* type, void (*dest)(void*)) {
  qvl::safego::internal::Record(static_cast<const std::type_info*>(type));
  __real___cxa_throw(obj, type, dest);
  __builtin_unreachable();
}

}  // extern "C"
