/*
 * Turns text into WAV bytes by running a piper program as a child process. FindIn supplies the
 * program and the voices folder, Voices lists the models there, Pick chooses one and Say ties the
 * steps together. The text goes in on standard input and the audio comes back through a temporary
 * file, which is gone by the time Say returns.
 */
#include "runner/internal/models/piper/piper.hpp"

#include <unistd.h>

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::piper {
namespace {

constexpr size_t kMaxText = 1200;
constexpr size_t kMaxStderr = 400;
// More audio than 1,200 bytes of text can make: a program that writes
// without end is not read into memory.
constexpr size_t kMaxAudio = size_t{64} << 20;

}  // namespace

base::Json ToJSON(const Voice& v) { return base::Json{{"name", v.name}, {"lang", v.lang}}; }

Piper FindIn(std::string_view home) {
  const std::string product = home.empty() ? std::string(".quorvel") : homedir::ProductHome(home);
  Piper p{.VoiceDir = base::Join(product, "voices")};
  for (const std::string& candidate : {base::Join(product, "piper/venv/bin/piper"),
                                       base::Join(product, "piper/piper/piper"), base::Join(product, "piper/piper")}) {
    // The order matters when several exist: the first candidate that can run wins, and one without
    // execute permission is passed over.
    if (proc::LookPath(candidate)) {
      p.Bin = candidate;
      return p;
    }
  }
  // When this fails too, Bin stays empty, which Say reports as not installed.
  if (auto found = proc::LookPath("piper")) p.Bin = *found;
  return p;
}

Piper Find() {
  auto home = base::UserHomeDir();
  return FindIn(home ? *home : std::string());
}

std::string LangOf(std::string_view name) {
  const size_t cut = name.find('_');
  // This also covers a name without "_", where find gives npos. "en_US-amy" has its cut at 2 and
  // gives "en"; "eng_x" has it at 3 and gives "".
  if (cut != 2) return "";
  return base::ToLower(name.substr(0, 2));
}

std::vector<Voice> Voices(const Piper& p) {
  std::vector<Voice> out;
  auto entries = base::ReadDir(p.VoiceDir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.is_dir || e.name.size() < 5 || !e.name.ends_with(".onnx")) continue;
    const std::string path = base::Join(p.VoiceDir, e.name);
    // A link to a folder is a folder too.
    if (auto info = base::Stat(path); !info || info->is_dir) continue;
    // 5 is the length of ".onnx", so "en_US-amy.onnx" becomes "en_US-amy".
    std::string name = e.name.substr(0, e.name.size() - 5);
    out.push_back(Voice{.name = name, .lang = LangOf(name), .path = path});
  }
  // Pick takes the first match, so sorting makes its choice independent of the order in which the
  // folder is listed.
  std::sort(out.begin(), out.end(), [](const Voice& a, const Voice& b) { return a.name < b.name; });
  return out;
}

// `lang` is compared exactly with the lower-case codes from LangOf, so "EN" matches no listed
// voice. When the result is false, *out is left untouched.
bool Pick(const std::vector<Voice>& voices, std::string_view name, std::string_view lang, Voice* out) {
  auto first = [&](auto pred) {
    auto it = std::find_if(voices.begin(), voices.end(), pred);
    if (it == voices.end()) return false;
    *out = *it;
    return true;
  };
  if (!name.empty() && first([&](const Voice& v) { return v.name == name && (lang.empty() || v.lang == lang); })) {
    return true;
  }
  if (!lang.empty() && first([&](const Voice& v) { return v.lang == lang; })) return true;
  // This matters just when a language was asked for and no voice has it; without a language, the
  // first test has already tried the name alone.
  if (!name.empty() && first([&](const Voice& v) { return v.name == name; })) return true;
  if (voices.empty()) return false;
  *out = voices.front();
  return true;
}

Result<std::string> Say(const Context& ctx, const Piper& p, std::string_view text, std::string_view voice,
                        std::string_view lang) {
  if (p.Bin.empty()) return Failf("piper is not installed on this machine");
  const std::string said = base::TrimSpace(text);
  if (said.empty()) return Failf("nothing to say");
  Voice v;
  if (!Pick(Voices(p), voice, lang, &v)) return Failf("no voice models in {}", p.VoiceDir);
  auto tmp = base::MakeTempFile("quorvel-voice-*.wav");
  if (!tmp) return Fail(Wrap(tmp.error(), "no place for the audio"));
  // Declared right after the file is made, so every return below deletes it, the failing ones
  // included.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{*tmp};
  proc::Command cmd;
  cmd.argv = {p.Bin, "--model", v.path, "--output_file", *tmp};
  // Trimming came first, so leading blanks do not use up the byte limit.
  cmd.stdin_data = std::string(base::TruncateBytes(said, kMaxText));
  cmd.timeout = std::chrono::seconds(60);
  auto out = proc::Run(ctx, cmd);
  auto refused = [&](const std::string& why, const std::string& stderr_text) {
    return Failf("piper refused: {}: {}", why, base::TruncateBytes(base::TrimSpace(stderr_text), kMaxStderr));
  };
  if (!out) return refused(out.error().Message(), "");
  // The audio file is read just after a clean exit, so a half-written file from a stopped run is
  // not returned as speech.
  if (out->timed_out || out->canceled || out->exit_code != 0) return refused(proc::ExitText(*out), out->err);
  auto wav = base::ReadFileLimit(*tmp, kMaxAudio);
  if (!wav) return Fail(Wrap(wav.error(), "piper wrote nothing readable"));
  // The temporary file exists before the program starts, so a program that exits with 0 and writes
  // nothing ends up here, not in the read error above.
  if (wav->empty()) return Failf("piper produced an empty file");
  return std::move(*wav);
}

}  // namespace qvl::piper
