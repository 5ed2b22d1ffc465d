// Text to speech on this machine with piper and a folder of piper voice
// models; nothing is sent anywhere. It keeps no state: every call looks at
// the disk again.
//
//   piper::Piper p = piper::Find();
//   auto wav = piper::Say(ctx, p, "Build finished", "", "en");   // WAV bytes
//
// The voices folder is `voices` in the product home; the program is the
// first runnable one of ~/.quorvel/piper/venv/bin/piper,
// ~/.quorvel/piper/piper/piper, ~/.quorvel/piper/piper, then `piper` on PATH.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::piper {

// A found install: the program ("" when none) and the voices folder.
struct Piper {
  std::string Bin{};
  std::string VoiceDir{};
};

// One voice model.
struct Voice {
  std::string name{};  // the file's name without ".onnx"
  std::string lang{};  // two lower-case letters, or ""
  std::string path{};  // the model file (not in the JSON form)
};

// {"name", "lang"}.
[[nodiscard]] base::Json ToJSON(const Voice& v);

// The install under `home` (the user's home folder; "" takes the paths
// relative to the working folder).
[[nodiscard]] Piper FindIn(std::string_view home);
// The install under the user's home folder.
[[nodiscard]] Piper Find();
// The language of a voice name: the part before its first "_" when that is
// exactly two characters, lower-cased; else "".
[[nodiscard]] std::string LangOf(std::string_view name);
// The ".onnx" files of the voices folder (not folders), sorted by name;
// empty when the folder cannot be read.
[[nodiscard]] std::vector<Voice> Voices(const Piper& p);
// The voice for `name` and `lang` (either may be empty): that name in that
// language, else the first of that language, else that name, else the
// first voice. False only when there are no voices.
[[nodiscard]] bool Pick(const std::vector<Voice>& voices, std::string_view name, std::string_view lang, Voice* out);
// Speaks the first 1,200 bytes of the trimmed `text` with the picked voice
// and returns the WAV bytes; the program runs at most 60 s.
[[nodiscard]] Result<std::string> Say(const Context& ctx, const Piper& p, std::string_view text,
                                      std::string_view voice, std::string_view lang);

}  // namespace qvl::piper
