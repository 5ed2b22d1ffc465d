// The tune feature's storage: the consent to learn from chats, the owner's
// feedback on answers, the dataset and the jobs, all in the runner's data
// folder "tune". Every file is replaced whole, written beneath the data
// folder after the names in its path were checked; nothing is appended in
// place. The store holds no lock: the feature serialises its callers.
//
//   auto c = tune::loadConsent(dir);            // nothing allowed until saved
//   c.projects["p1"] = true;
//   if (auto s = tune::saveConsent(dir, c); !s) ...
//   auto put = tune::putFeedback(dir, item);    // one item per answer, newest last
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::features::tune {

// The owner's consent: which projects' chats may be learned from.
struct Consent {
  std::map<std::string, bool> projects{};
  bool noProject = false;
  base::Time updated{};

  // Whether chats of `project` ("" for none) may be learned from.
  [[nodiscard]] bool Allows(std::string_view project) const;
  // Whether any chat may be learned from.
  [[nodiscard]] bool Any() const;
};
[[nodiscard]] base::Json ToJSON(const Consent& c);

// A verdict or a correction on one answer of a chat.
struct Feedback {
  std::string chatId{};
  int64_t turn = 0;
  std::string answer{};  // AnswerHash of the answer; identifies it instead of the turn
  std::string verdict{};
  std::string correction{};
  std::string note{};
  base::Time at{};

  // The identity of the answer spoken of (in memory only).
  [[nodiscard]] std::string key() const;
  // The validation rules; the first that fails is reported.
  [[nodiscard]] Result<> check() const;
};
[[nodiscard]] base::Json ToJSON(const Feedback& f);
// Reads a feedback record; false when `j` is no such record.
[[nodiscard]] bool FromJSON(const base::Json& j, Feedback& out);

struct Turn {
  std::string role{};
  std::string text{};
};

// One training example made from an answer.
struct Example {
  std::string id{};
  std::string chatId{};
  int64_t turn = 0;
  std::string project{};
  std::vector<Turn> context{};
  std::string label{};
  std::string labelFrom{};
  std::string rejected{};
  std::string verdict{};
  std::string split{};
  std::string status{};
  bool masked = false;
};
[[nodiscard]] base::Json ToJSON(const Example& e);
[[nodiscard]] bool FromJSON(const base::Json& j, Example& out);

// The counts of a dataset build.
struct Summary {
  int64_t chats = 0, noConsent = 0, examples = 0, ready = 0, needsTeacher = 0, rejected = 0, holdout = 0, masked = 0;
};
[[nodiscard]] base::Json ToJSON(const Summary& s);
[[nodiscard]] bool FromJSON(const base::Json& j, Summary& out);

// What a trainer produced.
struct Artifact {
  std::string path{};
  std::string sha256{};
  int64_t bytes = 0;
  bool stub = false;
};

// One tuning job.
struct Job {
  std::string id{};
  std::string state{};
  std::string base{};
  std::string teacher{};
  std::string trainer{};
  base::Time created{};
  base::Time updated{};
  Summary summary{};
  int64_t labeled = 0, trained = 0, skipped = 0;
  std::optional<Artifact> artifact{};
  std::string error{};
};
[[nodiscard]] base::Json ToJSON(const Job& j);
[[nodiscard]] bool FromJSON(const base::Json& j, Job& out);

// The kind of every refusal of `check`: its text is "bad feedback", a
// newline and the rule's message.
inline constexpr Sentinel errBadFeedback{"bad feedback"};

// The longest line read from a JSON-lines file.
inline constexpr size_t kMaxLine = size_t{4} << 20;

// Replaces the file `rel` (plain names, checked) beneath `dir` with `data`
// (0600), making the folders on the way (0700) without leaving `dir`.
[[nodiscard]] Result<> writeWhole(const std::string& dir, std::string_view rel, std::string_view data);

// What a JSON-lines file gave: the records that decoded, in file order,
// and the error that ended the read early (a line over 4 MiB, a read
// failure), if any.
template <class T>
struct Lines {
  std::vector<T> items{};
  std::optional<Error> error{};
};

// Reads the JSON-lines file `rel` beneath `dir`, skipping lines that do
// not decode; a missing file is empty.
[[nodiscard]] Lines<Feedback> readFeedback(const std::string& dir, std::string_view rel);
[[nodiscard]] Lines<Example> readExamples(const std::string& dir, std::string_view rel);
// The same over text already read (the readers' one parser).
[[nodiscard]] Lines<Feedback> parseFeedback(std::string_view text);
[[nodiscard]] Lines<Example> parseExamples(std::string_view text);

// One JSON object per line, without HTML escaping.
[[nodiscard]] std::string jsonLines(const std::vector<base::Json>& items);

[[nodiscard]] Consent loadConsent(const std::string& dir);
[[nodiscard]] Result<> saveConsent(const std::string& dir, const Consent& c);

[[nodiscard]] std::string answerKey(std::string_view chat, std::string_view answer);
[[nodiscard]] std::string feedbackKey(std::string_view chat, int64_t turn);
// The SHA-256 of the trimmed text, its first 16 bytes in hex.
[[nodiscard]] std::string AnswerHash(std::string_view text);
[[nodiscard]] bool validChatID(std::string_view s);
[[nodiscard]] bool validAnswer(std::string_view s);

[[nodiscard]] Lines<Feedback> loadFeedback(const std::string& dir);
// Checks the item and stores it in place of any item with its key, last.
[[nodiscard]] Result<> putFeedback(const std::string& dir, const Feedback& item);

// The path of a job's record relative to the data folder.
[[nodiscard]] std::string jobPath(std::string_view id);
[[nodiscard]] Result<> saveJob(const std::string& dir, const Job& job);
// The job of `id`; nothing for an id the rule refuses (the disk is not
// touched), a missing record or one that does not parse.
[[nodiscard]] std::optional<Job> loadJob(const std::string& dir, std::string_view id);
// Every job that loads, newest created first.
[[nodiscard]] std::vector<Job> listJobs(const std::string& dir);

// A time as the store writes it: UTC, RFC 3339 with the fraction needed.
[[nodiscard]] std::string storeTime(base::Time t);

}  // namespace qvl::features::tune
