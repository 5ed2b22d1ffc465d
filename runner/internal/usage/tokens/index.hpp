// The usage index: per journal file, how far it has been read and the
// hourly sums of what was read, so that a refresh opens only the journals
// that changed and reads only their new lines.
//
//   tokens::Index idx;
//   idx.Path = *tokens::DefaultIndexPath();       // ~/.quorvel/tokens/index.json
//   idx.Sources = {std::make_shared<tokens::ClaudeCode>(home), std::make_shared<tokens::Codex>(home),
//                  std::make_shared<tokens::Lanes>(home), std::make_shared<tokens::Local>(home)};
//   auto got = idx.Refresh();                     // got.Events: hourly groups, by time
//   if (!got.Saved) warn(got.Saved.error());      // the events are complete all the same
//   show(idx.SourceHealth);
//
// `qvl tokens` and the runner may refresh the same file at once: each
// writes a whole new file under a name of its own and renames it into
// place, so the last rename wins and a reader sees one whole version.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/usage/tokens/sources.hpp"

namespace qvl::tokens {

// The version of the index file this code writes. Version 6 keeps, before
// the files, the names of every folder the walks listed with the folder's
// times, so that a refresh lists again only the folders that changed.
// Since version 5 the claimed dedup keys of all files sit in one member
// after the files, so that a refresh that finds nothing changed reads the
// rows and never parses the keys. Version 5 and version 4 files (the keys
// inside each file's entry) are still read, and replaced by a version 6 one
// on their next save.
inline constexpr int64_t kIndexVersion = 6;
inline constexpr int64_t kIndexVersionNoFolders = 5;
inline constexpr int64_t kIndexVersionKeysPerFile = 4;

// The hourly sum of one file's events sharing hour, agent, payer, model,
// project, session and prompt.
struct Row {
  std::string Hour;      // `h`: start of the hour, UTC, "2006-01-02T15:00:00Z"
  std::string Agent;     // `a`
  std::string Payer;     // `p`
  std::string Model;     // `m`
  std::string Project;   // `r`
  std::string Session;   // `s`
  int64_t Calls = 0;     // `n`: events summed
  int64_t Input = 0;     // `i`
  int64_t CacheWrite = 0;  // `w`
  int64_t CacheRead = 0;   // `c`
  int64_t Output = 0;      // `o`
  std::string Prompt;    // `pr`, left out when empty
};

// What the index keeps of one journal file.
struct fileState {
  int64_t size = 0;    // the file's size when last read
  int64_t modNs = 0;   // its modification time then, Unix nanoseconds
  int64_t offset = 0;  // the end of the last complete line read
  std::vector<Row> rows;         // in row-key order
  std::vector<std::string> ids;  // the dedup keys the file has claimed
};

// The whole index file: `version`, `dirs` (folder path -> its times `m`
// and `c` and names `d` and `f`), `files` (each file's entry without its
// keys) and `ids` (path -> the keys that file claimed, files without keys
// left out), in this order.
struct indexState {
  int64_t version = kIndexVersion;
  std::map<std::string, folderState> dirs;  // by path, as the walk reached it
  std::map<std::string, fileState> files;   // by path, as the source listed it
};

[[nodiscard]] Result<> FromJSON(const base::Json& v, Row& r);
[[nodiscard]] Result<> FromJSON(const base::Json& v, folderState& f);
// Reads `ids` too, as a version 4 file keeps them.
[[nodiscard]] Result<> FromJSON(const base::Json& v, fileState& f);
// Always in the current version's layout.
[[nodiscard]] base::Json ToJSON(const indexState& s);
// Any version read: the keys of a version 5 file's `ids` go to their files
// (keys of paths without an entry are dropped).
[[nodiscard]] Result<> FromJSON(const base::Json& v, indexState& s);

// An index file's text, read back.
struct loadedIndex {
  indexState state;
  // In a file as this code writes it, the text of the `ids` member, not
  // read yet (`state` then holds no keys): `claimsOf` reads it.
  std::string_view idsText;
};
// The index in `data`; null when it is not an index file of a version this
// code reads. `idsText` points into `data`.
[[nodiscard]] std::optional<loadedIndex> parseIndex(std::string_view data);
// `parseIndex` through the JSON decoder alone, without `scanIndex`.
[[nodiscard]] std::optional<loadedIndex> parseIndexValues(std::string_view data);

// The folders and files of an index text exactly as `save` writes it, read
// without JSON values, and the offset of its `ids` member, which follows
// them; null for any other text, which the decoder then judges. Only the
// text before the keys is read, so `data` may end anywhere after
// `,"ids":`.
struct scannedIndex {
  indexState state;
  size_t keysAt = 0;
};
[[nodiscard]] std::optional<scannedIndex> scanIndex(std::string_view data);
// Gives the files of `s` the keys of the `ids` text `text`.
[[nodiscard]] Result<> claimsOf(std::string_view text, indexState& s);

// The key of an event's row: the hour and the six strings, NUL between.
[[nodiscard]] std::string eventKey(const Event& e);

// The state of one source after a refresh.
struct Health {
  std::string Name{};  // `name`
  std::string Root{};  // `root`
  int64_t Files = 0;  // `files`: how many files the source listed
  // `state`: "missing", "empty" or "silent" after a refresh; the report
  // makes it "live", "silent" or "empty" for its window.
  std::string State{};
  std::optional<base::Time> Last{};  // `last`, left out when unknown
  std::string Note{};                // `note`, left out when empty
};
[[nodiscard]] base::Json ToJSON(const Health& h);

// What a refresh gives back: every known event, earliest first, and the
// outcome of saving the index (complete events either way).
struct Refreshed {
  std::vector<Event> Events;
  Result<> Saved;
};

// The index over a list of sources. One refresh at a time per object.
class Index {
 public:
  // The file that keeps the index; empty keeps it in memory for one refresh.
  std::string Path;
  // The sources, in the order they are read.
  std::vector<std::shared_ptr<const Source>> Sources;
  // One entry per source, in source order; set by every refresh.
  std::vector<Health> SourceHealth;

  // Loads the index, reads what changed in every journal, forgets the
  // journals no source lists any more, saves and returns the events.
  [[nodiscard]] Refreshed Refresh();

 private:
  void load();
  // Loads a file as `save` writes it, reading no more than the text before
  // its keys (which `keys` reads later); false for any other file, which
  // `load` then reads whole.
  bool loadHead();
  // Forgets everything read, as before a first load.
  void reset();
  // One pass over the sources; null when the keys the loaded index had not
  // read yet turned out unreadable, and the pass must start again without it.
  std::optional<Refreshed> pass();
  // Reads the keys still held as text into the state; false when they
  // cannot be read.
  bool keys();
  // The file's state after reading what changed; null when it cannot be stat'ed.
  // `stamp` is the file's size and time when the listing took them.
  const fileState* readFile(const Source& src, const std::string& path, const std::optional<fileStamp>* stamp);
  [[nodiscard]] Result<> save() const;
  // Forgets the files that `listed` (sorted) does not hold; true when one was.
  bool forgetUnlisted(const std::vector<std::string_view>& listed);

  // The claimed dedup keys, each naming the claiming file (a key of
  // `state_.files`). Built on the first journal that has to be read: a
  // refresh that finds nothing changed never needs it.
  void claims();

  indexState state_;
  // The entry after the one `readFile` read last; set by each pass before
  // its first read.
  std::map<std::string, fileState>::iterator next_;
  // The file as read, while its `ids` text (`ids_text_` points into it) is
  // not read yet.
  std::string data_;
  std::string_view ids_text_;
  // Or, when `loadHead` read the file, the file itself and where in it the
  // keys text lies, `[keys_from_, keys_to_)`.
  base::Fd keys_file_;
  size_t keys_from_ = 0;
  size_t keys_to_ = 0;
  std::unordered_map<std::string, const std::string*> claimed_;
  bool claims_built_ = false;
  // Set when the keys text was unreadable: the pass is redone from nothing.
  bool broken_ = false;
  // Whether the state differs from the file it was loaded from.
  bool dirty_ = false;
};

// `~/.quorvel/tokens/index.json` in the user's home folder.
[[nodiscard]] Result<std::string> DefaultIndexPath();

}  // namespace qvl::tokens
