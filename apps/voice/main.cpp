// qvl-voice: the speech engine the runner starts as a child. The model file
// is its one argument (else QVL_VOICE_MODEL); it answers one JSON line on
// standard output for every request line on standard input.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "apps/voice/voice.hpp"
#include "platform/base/text.hpp"
#if defined(QVL_VOICE_WHISPER)
#include "apps/voice/whisper_engine.hpp"
#endif

int main(int argc, char** argv) {
  using namespace qvl::voice;
  std::string path;
  bool have = false;
  if (argc >= 2) {
    path = argv[1];
    have = true;
  } else if (const char* env = std::getenv("QVL_VOICE_MODEL"); env != nullptr && qvl::base::ValidUTF8(env)) {
    path = env;
    have = true;
  }
  if (!have) {
    std::fputs("usage: qvl-voice <path/to/ggml-model.bin>\n", stderr);
    return 2;
  }
  // A reader that went away makes a write fail, which ends the loop; it
  // does not end the process.
  ::signal(SIGPIPE, SIG_IGN);
#if defined(QVL_VOICE_WHISPER)
  auto engine = WhisperEngine::Load(qvl::base::ValidUTF8(path) ? path : std::string());
  if (!engine) {
    (void)WriteAll(STDOUT_FILENO, EncodeReply(Response{std::nullopt, std::nullopt,
                                                       "model did not load: " + engine.error().Message()}));
    return 1;
  }
  RunLoop(STDIN_FILENO, STDOUT_FILENO, **engine);
  return 0;
#else
  std::fputs("qvl-voice: this build has no speech engine (no whisper.cpp source; run bash scripts/setup.sh)\n",
             stderr);
  return 1;
#endif
}
