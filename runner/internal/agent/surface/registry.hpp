// The command surface of `qvl`: one description of everything a person or an
// agent can type at the program.
//
// The `Registry` lists the verbs of the command line with their forms and
// flags, the slash commands of the conversation and the flags that open a
// conversation. It is plain data compiled into the program and the only
// source for the help page, the command manifest, the shell completions, the
// dispatcher's test of conversation flags and its hints for mistyped words.
// A verb, form, flag or slash command added here shows up in all of them.
//
//   const qvl::surface::Registry reg = qvl::surface::Default();
//   if (reg.ConvoFlag("--model=openai/gpt")) { ... }            // true
//   std::string hint = qvl::surface::NearestName("cod", names);  // "code"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvl::surface {

// One way of using a verb: the words after the program name and a paragraph
// of help about it.
struct Form {
  std::string Usage;   // e.g. "scan <path>"; placeholders in <>, options in []
  std::string Detail;  // one paragraph of help
};

// A flag (with its leading dashes) or, for a few verbs, a sub-word.
struct Flag {
  std::string Name;                 // e.g. "--format", "-p"
  std::string Summary;              // one line
  std::vector<std::string> Values;  // the words it accepts; may be empty
};

// One command word of the command line.
struct Verb {
  std::string Name;         // the command word
  std::string Summary;      // one line
  std::vector<Form> Forms;  // the ways of using it, in order
  std::vector<Flag> Flags;  // possibly empty
  // The kind of the main argument: "", "path", "model", "sync", "args" or
  // "name". Only "path" changes behaviour: completions offer file names.
  std::string Arg;
};

// One slash command of the conversation.
struct Slash {
  std::string Name;  // with its leading "/"
  std::string Summary;
  std::string Arg;  // the kind of its argument, or empty
};

// The whole surface. A plain value: callers may keep and share it.
struct Registry {
  std::vector<Verb> Verbs;
  std::vector<surface::Slash> Slash;
  std::vector<Flag> Convo;  // the flags that open a conversation

  // True when `flag` as typed is a conversation flag: the part before the
  // first "=" (all of it when there is none) equals a flag name exactly.
  [[nodiscard]] bool ConvoFlag(std::string_view flag) const;

  // The verb named `name` (exact), or null.
  [[nodiscard]] const Verb* FindVerb(std::string_view name) const;
};

// The built-in registry: 46 verbs, 15 slash commands and 13 conversation
// flags, in their fixed order. Every call builds a new, independent value.
[[nodiscard]] Registry Default();

// The name to suggest for a mistyped `word` among `names` (walked in order),
// or "" when there is none: empty and non-ASCII words get no hint, a word
// that equals a name ignoring case gets none, and a suggestion is at most two
// edits away, the first of equally near names winning.
[[nodiscard]] std::string NearestName(std::string_view word, const std::vector<std::string>& names);

// The Levenshtein distance of `a` and `b` over bytes.
[[nodiscard]] int distance(std::string_view a, std::string_view b);

}  // namespace qvl::surface
