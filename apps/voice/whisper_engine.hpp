// The speech library behind qvl-voice's request loop: one whisper model
// loaded for the life of the program, and a fresh inference state for
// every request, freed exactly once however the request ends.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "apps/voice/voice.hpp"

struct whisper_context;

namespace qvl::voice {

// A loaded whisper model, CPU only.
class WhisperEngine : public Engine {
 public:
  // Loads the model file; fails with "Failed to create a new whisper
  // context." when it is missing or not a model.
  [[nodiscard]] static Result<std::unique_ptr<WhisperEngine>> Load(const std::string& path);
  ~WhisperEngine() override;
  WhisperEngine(const WhisperEngine&) = delete;
  WhisperEngine& operator=(const WhisperEngine&) = delete;

  [[nodiscard]] Result<Transcript> Transcribe(std::span<const float> samples) override;

  // Whether the model knows many languages (an English-only one does not
  // detect a language: it always hears English).
  [[nodiscard]] bool Multilingual() const;

 private:
  explicit WhisperEngine(whisper_context* ctx) : ctx_(ctx) {}
  whisper_context* ctx_;
};

}  // namespace qvl::voice
