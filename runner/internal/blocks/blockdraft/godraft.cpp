// Drafts of the exported functions of a Go package, read from syntax only:
// what each function reaches outside the package (through the importer's
// verdict on each outside member), what it does inside (local calls,
// function values, package state, concurrency), and whether that proves it
// pure.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/gosyntax/gosyntax.hpp"
#include "runner/internal/blocks/blockdraft/blockdraft.hpp"
#include "runner/internal/codemap/importer/doors.hpp"

namespace qvl::blockdraft {

namespace {

using gosyntax::File;

constexpr std::string_view kVouchedBuiltins[] = {"append", "cap",  "clear", "complex", "copy",  "delete",  "imag",
                                                 "len",    "make", "max",   "min",     "new",   "panic",   "real",
                                                 "recover"};
// A call to one of these adds an unknown, which keeps the function from being proven pure.
constexpr std::string_view kUnvouchedBuiltins[] = {"close", "print", "println"};
// A called name from this list is a conversion or a builtin rather than a function of the package.
// The names of kUnvouchedBuiltins have to be here too, since call() tests for them only after a
// match in this list or among the package's types.
constexpr std::string_view kPredeclared[] = {
    "any",     "bool",    "byte",    "comparable", "complex64", "complex128", "error",  "float32", "float64",
    "int",     "int8",    "int16",   "int32",      "int64",     "rune",       "string", "uint",    "uint8",
    "uint16",  "uint32",  "uint64",  "uintptr",    "true",      "false",      "iota",   "nil",     "append",
    "cap",     "clear",   "close",   "complex",    "copy",      "delete",     "imag",   "len",     "make",
    "max",     "min",     "new",     "panic",      "print",     "println",    "real",   "recover"};
// Written as import path, dot, member, the form observe() builds. Naming one of these is enough to
// record a door, even where nothing is called on it.
constexpr std::string_view kProcessState[] = {"os.Stdout",
                                              "os.Stderr",
                                              "os.Stdin",
                                              "os.Args",
                                              "net/http.DefaultClient",
                                              "net/http.DefaultServeMux",
                                              "net/http.DefaultTransport"};
// Go types shown as the port type "number". A type that is not listed, such as rune, keeps its own
// name.
constexpr std::string_view kNumbers[] = {"int",    "int8",   "int16",   "int32",   "int64", "uint",
                                         "uint8",  "uint16", "uint32",  "uint64",  "uintptr",
                                         "float32", "float64", "byte"};
// Deeper nesting than this is not followed: the function is not proven.
constexpr int kMaxDepth = 400;

template <size_t N>
bool in(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

// Keeps the order of first sight, which is the order the why texts list things in. The search is
// linear, which suits short lists.
void addOnce(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

// What is known of a variable's type. Either pkg and name are set for a type from an import, or
// local for a type of this package, or all three are empty when the type could not be told.
struct TypeRef {
  std::string pkg, name, local;
};

using Imports = std::map<std::string, std::string, std::less<>>;  // local name -> import path

struct Parsed;

// One function or method and what was seen in it. The pointers borrow from the Parsed object of
// its file, which has to outlive the Fn. Observer fills the lists, and settle() then sets status
// and why.
struct Fn {
  // "Name" for a function and "Type.Name" for a method. The entries of calls are keys of this
  // form, so settle() can look them up in the table.
  std::string key;
  const File* file = nullptr;
  const Parsed* parsed = nullptr;  // the file the function is declared in
  // Node index of the declaration, valid only in the syntax tree that file points to.
  int decl = -1;
  std::string path;  // root-relative file
  const Imports* imports = nullptr;
  // doors holds outside members with an effect, unknowns what could not be seen through, and calls
  // the functions of this package that are called.
  std::vector<std::string> doors, unknowns, calls;
  bool nonDet = false;
  std::string status, why;
  // Methods are analysed so that calls to them can be followed, but they give no draft of their
  // own.
  bool hasReceiver = false;
  bool hasResult = false;
};

// One parsed file with what its functions need of it.
struct Parsed {
  std::string path;
  File file;
  Imports imports;
  // Top-level names declared in this file (functions, variables, constants).
  std::set<std::string, std::less<>> topLevel;
  // Lines set by line directives: a directive on line L makes line L+1 the
  // given number.
  std::vector<std::pair<uint32_t, int64_t>> lineDirectives;
};

// What the files of one package declare together. table holds the first declaration of each key.
// Later ones with the same key, such as variants of a function for different platforms, go to
// extras and are merged into the first after they are observed.
struct Package {
  std::map<std::string, Fn> table;
  std::map<std::string, std::vector<Fn>> extras;
  // These sets span the files of the package, unlike Parsed::topLevel, so a write to a variable
  // declared in another file is still noticed.
  std::set<std::string, std::less<>> types, vars;
};

std::string trimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '`')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '`')) s.remove_suffix(1);
  return std::string(s);
}

// Removes parentheses around an expression.
int unparen(const File& f, int n) {
  // Loops because parentheses can nest. The result is -1 when nothing is inside or when n was
  // negative already.
  while (n >= 0 && f.Kind(n) == "parenthesized_expression") {
    auto kids = f.Children(n);
    n = kids.empty() ? -1 : kids.front();
  }
  return n;
}

// The named child expressions of a list node (or the node itself when it
// is not a list).
std::vector<int> listOf(const File& f, int n) {
  if (n < 0) return {};
  if (f.Kind(n) == "expression_list") return f.Children(n);
  return {n};
}

// In-file resolution of the identifiers of one function: each use to the
// identifier node that declares it, for names declared inside the function.
class Resolver {
 public:
  // The map belongs to the caller. A name that is declared nowhere in the function gets no entry,
  // and Observer relies on that to recognise imports and package-level names.
  Resolver(const File& f, std::unordered_map<int, int>& uses) : f_(f), uses_(uses) {}
  bool tooDeep = false;

  // The signature is read before the body so that its names are known there. A result without
  // parentheses is a plain type and is visited instead of declared.
  void function(int decl) {
    push();
    for (const char* field : {"receiver", "type_parameters", "parameters", "result"}) {
      const int n = f_.Field(decl, field);
      if (n >= 0 && (f_.Kind(n) == "parameter_list" || f_.Kind(n) == "type_parameter_list")) {
        params(n, 0);
      } else {
        visit(n, 0);
      }
    }
    visit(f_.Field(decl, "body"), 0);
    pop();
  }

 private:
  void push() { scopes_.emplace_back(); }
  void pop() { scopes_.pop_back(); }
  // A declaring identifier maps to itself. The blank name gets that entry as well but does not
  // enter the scope, so no later use can resolve to it.
  void declare(int ident) {
    const std::string_view name = f_.Text(ident);
    uses_[ident] = ident;
    if (name != "_") scopes_.back()[name] = ident;
  }
  // Searches from the innermost scope outwards, so a shadowing name wins over the one it hides.
  int lookup(std::string_view name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (auto found = it->find(name); found != it->end()) return found->second;
    }
    return -1;
  }
  // A parameter list: its names are declared, its types read.
  void params(int list, int depth) {
    for (int p : f_.Children(list)) {
      // One parameter entry can hold several names, as in "a, b int".
      for (int name : f_.Fields(p, "name")) {
        if (f_.Kind(name) == "identifier") declare(name);
      }
      visit(f_.Field(p, "type"), depth + 1);
    }
  }
  void declareList(int list) {
    for (int n : listOf(f_, list)) {
      if (f_.Kind(n) == "identifier") {
        // A name already declared in this very scope is assigned, not made anew.
        const auto& scope = scopes_.back();
        if (auto found = scope.find(f_.Text(n)); found != scope.end()) {
          // In "a, err := f()" followed by "b, err := g()", the second err maps to the node of the
          // first, while b is declared anew. Facts stored under the declaring node therefore stay
          // with one variable.
          uses_[n] = found->second;
        } else {
          declare(n);
        }
      } else {
        visit(n, 1);
      }
    }
  }
  // Looks through the raw children because ":=" is a token and not a named node. It tells "for i
  // := range xs", which declares i, from "for i = range xs", which assigns it.
  bool defines(int n) const {
    for (int c : f_.At(n).children) {
      if (f_.Kind(c) == ":=") return true;
    }
    return false;
  }

  void visit(int n, int depth) {
    if (n < 0) return;
    // Bounds the recursion on deeply nested source. The flag becomes an unknown in
    // Observer::run(), so a function read only in part is not proven pure.
    if (depth > kMaxDepth) {
      tooDeep = true;
      return;
    }
    const std::string_view kind = f_.Kind(n);
    if (kind == "identifier") {
      if (int d = lookup(f_.Text(n)); d >= 0) uses_[n] = d;
      return;
    }
    if (kind == "short_var_declaration" || ((kind == "range_clause" || kind == "receive_statement") && defines(n))) {
      // The right side comes first because the new names are not in scope there: in "x := x + 1"
      // the x on the right is the outer one.
      visit(f_.Field(n, "right"), depth + 1);
      declareList(f_.Field(n, "left"));
      return;
    }
    if (kind == "var_spec" || kind == "const_spec") {
      visit(f_.Field(n, "type"), depth + 1);
      // As above, the value is read before the names are declared.
      visit(f_.Field(n, "value"), depth + 1);
      for (int name : f_.Fields(n, "name")) {
        if (f_.Kind(name) == "identifier") declare(name);
      }
      return;
    }
    // A literal gets a scope for its parameters and named results, while the enclosing scopes stay
    // visible to its body.
    if (kind == "func_literal") {
      push();
      if (int p = f_.Field(n, "parameters"); p >= 0) params(p, depth + 1);
      if (int r = f_.Field(n, "result"); r >= 0) {
        if (f_.Kind(r) == "parameter_list") params(r, depth + 1);
      }
      visit(f_.Field(n, "body"), depth + 1);
      pop();
      return;
    }
    if (kind == "type_switch_statement") {
      push();
      visit(f_.Field(n, "initializer"), depth + 1);
      visit(f_.Field(n, "value"), depth + 1);
      // In "switch v := x.(type)" v is declared after x has been read, and its scope ends with the
      // switch.
      if (int alias = f_.Field(n, "alias"); alias >= 0) declareList(alias);
      for (int c : f_.Children(n)) {
        // The children with a field name were handled above. Those without one are visited here,
        // so nothing is read twice.
        if (f_.At(c).field.empty()) visit(c, depth + 1);
      }
      pop();
      return;
    }
    // Only the operand can name a variable; what follows the dot is a member.
    if (kind == "selector_expression") {
      visit(f_.Field(n, "operand"), depth + 1);
      return;
    }
    if (kind == "keyed_element") {
      // A bare name as the key names a field, not a variable.
      auto kids = f_.Children(n);
      for (size_t i = 0; i < kids.size(); ++i) {
        const int k = kids[i];
        // In "T{name: name}" the first name is passed over and the second is resolved. An element
        // without a key has a single child and is visited as a value.
        if (i == 0 && kids.size() > 1 && f_.Kind(k) == "literal_element") {
          auto inner = f_.Children(k);
          if (inner.size() == 1 && f_.Kind(inner[0]) == "identifier") continue;
        }
        visit(k, depth + 1);
      }
      return;
    }
    // Names written inside these types, such as the parameters of a function type, declare nothing
    // in the function around them.
    if (kind == "function_type" || kind == "interface_type" || kind == "struct_type") return;
    // Go gives these statements and each case a block of their own. In "if v := f(); v > 0" the
    // name v ends with the statement, and a later v means something else.
    const bool scope = kind == "block" || kind == "if_statement" || kind == "for_statement" ||
                       kind == "expression_switch_statement" || kind == "select_statement" ||
                       kind == "communication_case" || kind == "expression_case" || kind == "type_case" ||
                       kind == "default_case";
    if (scope) push();
    for (int c : f_.At(n).children) {
      if (f_.At(c).named) visit(c, depth + 1);
    }
    if (scope) pop();
  }

  const File& f_;
  std::unordered_map<int, int>& uses_;
  // The keys are views returned by f_.Text(), so the file has to stay alive as long as the
  // resolver does.
  std::vector<std::map<std::string_view, int, std::less<>>> scopes_;
};

// The observation of one function.
class Observer {
 public:
  Observer(Fn& fn, const Package& pkg, const Parsed& parsed) : fn_(fn), pkg_(pkg), p_(parsed), f_(parsed.file) {}

  // The order matters. Names are resolved first because local() and importIdent() read uses_, then
  // the parameter types are recorded, and then the body is walked in source order so that a
  // variable's type is known before its uses.
  void run() {
    Resolver r(f_, uses_);
    r.function(fn_.decl);
    if (r.tooDeep) addOnce(fn_.unknowns, "nesting too deep to read");
    const Node& d = f_.At(fn_.decl);
    span_ = {d.start, d.end};
    for (const char* field : {"receiver", "parameters", "result"}) {
      const int list = f_.Field(fn_.decl, field);
      if (list >= 0 && f_.Kind(list) == "parameter_list") enterParams(list);
    }
    const int body = f_.Field(fn_.decl, "body");
    if (body < 0) return;
    // The node table is in document order: a node's subtree is the run of
    // nodes after it that lie within its bytes.
    const uint32_t end = f_.At(body).end;
    // A flat walk needs no stack depth. It also enters the bodies of function literals, so what a
    // closure does counts for the function that holds it.
    for (size_t i = static_cast<size_t>(body); i < f_.Size(); ++i) {
      const Node& n = f_.At(static_cast<int>(i));
      if (n.start >= end && i != static_cast<size_t>(body)) break;
      observe(static_cast<int>(i));
    }
  }

 private:
  using Node = gosyntax::Node;

  // True when the identifier resolves to a declaration within the bytes of this function. An
  // identifier without an entry belongs to the package, an import or the language.
  bool local(int ident) const {
    auto it = uses_.find(ident);
    if (it == uses_.end()) return false;
    const Node& decl = f_.At(it->second);
    return decl.start >= span_.first && decl.end <= span_.second;
  }
  int declOf(int ident) const {
    auto it = uses_.find(ident);
    return it == uses_.end() ? -1 : it->second;
  }
  // An identifier that names an import: declared nowhere in the file and a
  // local name of the file's imports.
  bool importIdent(int ident) const {
    if (f_.Kind(ident) != "identifier" && f_.Kind(ident) != "package_identifier") return false;
    // A local name hides an import: with a parameter called "path", "path.x" is a field of that
    // parameter and not a member of the package "path".
    if (uses_.contains(ident)) return false;
    const std::string_view name = f_.Text(ident);
    return !p_.topLevel.contains(name) && fn_.imports->contains(name);
  }
  // Only for an identifier that importIdent() has accepted; the result of find() is used without a
  // check.
  std::string importPath(int ident) const { return fn_.imports->find(f_.Text(ident))->second; }

  // Reduces a type to the name that matters for its methods by removing pointers, parentheses and
  // type arguments: "*List[int]" becomes the local type List. A predeclared type gives an empty
  // result.
  TypeRef typeOf(int n) const {
    while (n >= 0) {
      const std::string_view k = f_.Kind(n);
      if (k == "parenthesized_type" || k == "pointer_type" || k == "parenthesized_expression") {
        auto kids = f_.Children(n);
        n = kids.empty() ? -1 : kids.back();
      } else if (k == "generic_type") {
        n = f_.Field(n, "type");
      } else if (k == "unary_expression" && f_.Text(f_.Field(n, "operator")) == "*") {
        // Within an expression, as in new(*T), the pointer type is parsed as a unary "*".
        n = f_.Field(n, "operand");
      } else {
        break;
      }
    }
    if (n < 0) return {};
    const std::string_view k = f_.Kind(n);
    if ((k == "type_identifier" || k == "identifier") && pkg_.types.contains(f_.Text(n))) {
      return {.pkg = "", .name = "", .local = std::string(f_.Text(n))};
    }
    if (k == "qualified_type") {
      const int p = f_.Field(n, "package");
      if (p >= 0 && importIdent(p)) return {.pkg = importPath(p), .name = std::string(f_.Text(f_.Field(n, "name"))), .local = ""};
    }
    if (k == "selector_expression") {
      // The argument of new() is parsed as an expression, so "pkg.T" arrives there as a selector
      // and not as a qualified type.
      const int p = f_.Field(n, "operand");
      if (p >= 0 && importIdent(p)) return {.pkg = importPath(p), .name = std::string(f_.Text(f_.Field(n, "field"))), .local = ""};
    }
    return {};
  }
  // Knows the type of T{...}, &T{...} and new(T) only. For other values, such as the result of a
  // call, it stays empty, and a method call on such a variable then becomes an unknown.
  TypeRef typeOfValue(int n) const {
    n = unparen(f_, n);
    if (n < 0) return {};
    const std::string_view k = f_.Kind(n);
    if (k == "unary_expression" && f_.Text(f_.Field(n, "operator")) == "&") return typeOfValue(f_.Field(n, "operand"));
    if (k == "call_expression") {
      const int callee = f_.Field(n, "function");
      const auto args = f_.Children(f_.Field(n, "arguments"));
      // Counts as the builtin only while neither the function nor the file declares a "new" of its
      // own.
      if (f_.Kind(callee) == "identifier" && f_.Text(callee) == "new" && !uses_.contains(callee) &&
          !p_.topLevel.contains("new") && args.size() == 1) {
        return typeOf(args[0]);
      }
      return {};
    }
    if (k == "composite_literal") return typeOf(f_.Field(n, "type"));
    return {};
  }

  // Files each name's type under its declaring node, the same key that declOf() returns for later
  // uses. Parameters without a name cannot be used and are passed over.
  void enterParams(int list) {
    for (int p : f_.Children(list)) {
      const TypeRef t = typeOf(f_.Field(p, "type"));
      for (int name : f_.Fields(p, "name")) {
        if (f_.Kind(name) == "identifier") types_[name] = t;
      }
    }
  }

  // A door is recorded with its member, as in "os.ReadFile". A member judged pure leaves no trace.
  // One that is neither adds only the import path to the unknowns, so several such members of one
  // package count once.
  void verdict(const std::string& path, std::string_view member) {
    const importer::Verdict v = importer::ExternalVerdict("go", path, member);
    if (v.is_door) {
      addOnce(fn_.doors, path + "." + std::string(member));
      if (v.non_det) fn_.nonDet = true;
    } else if (!v.is_pure) {
      addOnce(fn_.unknowns, path);
    }
  }

  // The callee with parentheses and one index (instantiation or element)
  // removed.
  int stripCallee(int n) const {
    n = unparen(f_, n);
    if (n >= 0 && (f_.Kind(n) == "index_expression" || f_.Kind(n) == "generic_type")) {
      // Turns "Map[int](xs)" into Map and "handlers[0](x)" into handlers. One index is removed,
      // and parentheses are taken off before and after it.
      n = f_.Field(n, f_.Kind(n) == "index_expression" ? "operand" : "type");
    }
    return unparen(f_, n);
  }

  // Sorts a call by what its callee is. A function literal called on the spot matches no branch
  // here, because run() walks its body anyway.
  void call(int n) {
    const int callee = stripCallee(f_.Field(n, "function"));
    if (callee < 0) return;
    const std::string_view k = f_.Kind(callee);
    if (k == "identifier") {
      const std::string name(f_.Text(callee));
      // Tested first because a local name hides functions, types and builtins with the same name.
      if (local(callee)) {
        // A variable declared with a literal adds nothing here, since the literal's body is part
        // of this walk. A function passed in as a parameter can be anything and becomes an
        // unknown.
        if (!boundToLiteral(declOf(callee))) addOnce(fn_.unknowns, "calls function value " + name);
      } else if (pkg_.table.contains(name)) {
        addOnce(fn_.calls, name);
      } else if (pkg_.types.contains(name) || in(name, kPredeclared)) {
        if (in(name, kUnvouchedBuiltins)) addOnce(fn_.unknowns, "builtin " + name);
      } else {
        // Reached by names that are in none of the sets, such as a package variable holding a
        // function, a name from a dot import, or a function declared without a body.
        addOnce(fn_.unknowns, "calls " + name);
      }
      return;
    }
    if (k == "selector_expression") {
      const int x = f_.Field(callee, "operand");
      const std::string m(f_.Text(f_.Field(callee, "field")));
      if (x >= 0 && importIdent(x)) return verdict(importPath(x), m);
      if (x >= 0 && f_.Kind(x) == "identifier" && local(x)) {
        if (auto it = types_.find(declOf(x)); it != types_.end()) {
          const TypeRef& t = it->second;
          // The verdict is asked for the type and not the method: after "var b strings.Builder",
          // the call b.WriteString(s) is judged as strings.Builder.
          if (!t.pkg.empty()) return verdict(t.pkg, t.name);
          // Followed only if the method is declared on that very type. Otherwise, as with a method
          // promoted from an embedded field, the call ends as an unknown below.
          if (!t.local.empty() && pkg_.table.contains(t.local + "." + m)) return addOnce(fn_.calls, t.local + "." + m);
        }
      }
      // Also where calls through longer chains end, such as a.b.Do(), because only a bare local
      // name has a recorded type.
      addOnce(fn_.unknowns, "method call ." + m);
    }
  }

  // Whether the declaration gives the name a function literal at its own
  // position.
  bool boundToLiteral(int decl) const {
    if (decl < 0) return false;
    // The parent tells how the name was declared. A parameter's parent is neither a var_spec nor
    // an expression_list, so the answer for it is false.
    const int list = f_.At(decl).parent;
    if (list < 0) return false;
    const std::string_view lk = f_.Kind(list);
    if (lk == "var_spec") {
      const auto names = f_.Fields(list, "name");
      const auto values = listOf(f_, f_.Field(list, "value"));
      for (size_t i = 0; i < names.size(); ++i) {
        // "var f func()" has no value at this position and counts as not bound.
        if (names[i] == decl) return i < values.size() && f_.Kind(unparen(f_, values[i])) == "func_literal";
      }
      return false;
    }
    if (lk != "expression_list") return false;
    const int stmt = f_.At(list).parent;
    if (stmt < 0 || f_.Kind(stmt) != "short_var_declaration" || f_.Field(stmt, "left") != list) return false;
    const auto left = f_.Children(list);
    const auto right = listOf(f_, f_.Field(stmt, "right"));
    // In "f, g := pair()" one call supplies both names, so no literal can be matched to either.
    if (left.size() != right.size()) return false;
    for (size_t i = 0; i < left.size(); ++i) {
      if (left[i] == decl) return f_.Kind(unparen(f_, right[i])) == "func_literal";
    }
    return false;
  }

  // Finds the variable an assignment starts from: s for "s.items[0].n" and p for "(*p).x". An
  // operand that starts from a call or another expression has none and gives -1.
  int rootIdent(int n) const {
    for (;;) {
      n = unparen(f_, n);
      if (n < 0) return -1;
      const std::string_view k = f_.Kind(n);
      if (k == "identifier") return n;
      if (k == "index_expression" || k == "selector_expression" || k == "slice_expression") {
        n = f_.Field(n, "operand");
      } else if (k == "unary_expression" && f_.Text(f_.Field(n, "operator")) == "*") {
        n = f_.Field(n, "operand");
      } else {
        return -1;
      }
    }
  }
  // Records a write whose root is a variable of the package: "counter.n++" adds "writes package
  // state counter". An operand rooted in a local name is passed over.
  void writes(int operand) {
    const int id = rootIdent(operand);
    if (id < 0 || local(id)) return;
    const std::string name(f_.Text(id));
    if (pkg_.vars.contains(name)) addOnce(fn_.unknowns, "writes package state " + name);
  }

  // Called once for each node of the body, nested ones included, so each branch deals with its own
  // node and does not descend.
  void observe(int n) {
    const std::string_view k = f_.Kind(n);
    if (k == "call_expression") {
      call(n);
    } else if (k == "func_literal") {
      if (int p = f_.Field(n, "parameters"); p >= 0) enterParams(p);
    } else if (k == "send_statement" || k == "select_statement" || k == "go_statement") {
      // Sends, selects, new goroutines and the receive operator below share one text, so the list
      // of unknowns names concurrency once.
      addOnce(fn_.unknowns, "concurrency");
    } else if (k == "unary_expression" && f_.Text(f_.Field(n, "operator")) == "<-") {
      addOnce(fn_.unknowns, "concurrency");
    } else if (k == "var_spec" || k == "const_spec") {
      const int type = f_.Field(n, "type");
      const auto values = listOf(f_, f_.Field(n, "value"));
      const auto names = f_.Fields(n, "name");
      for (size_t i = 0; i < names.size(); ++i) {
        if (f_.Kind(names[i]) != "identifier" || f_.Text(names[i]) == "_") continue;
        // A written type wins over the value. With neither, or with one call giving several
        // values, the later names get an empty type.
        types_[names[i]] = type >= 0 ? typeOf(type) : (i < values.size() ? typeOfValue(values[i]) : TypeRef{});
      }
    } else if (k == "short_var_declaration") {
      const auto left = listOf(f_, f_.Field(n, "left"));
      const auto right = listOf(f_, f_.Field(n, "right"));
      // Differing counts mean one call fills several names. They get no type, so method calls on
      // them end as unknowns.
      if (left.size() == right.size()) {
        for (size_t i = 0; i < left.size(); ++i) {
          // Stored under the first declaration, so a name assigned again by ":=" replaces its
          // earlier type. Uses further down the source then see the newer one.
          if (f_.Kind(left[i]) == "identifier" && uses_.contains(left[i])) types_[declOf(left[i])] = typeOfValue(right[i]);
        }
      }
    } else if (k == "assignment_statement") {
      for (int operand : listOf(f_, f_.Field(n, "left"))) writes(operand);
    } else if (k == "inc_statement" || k == "dec_statement") {
      for (int operand : f_.Children(n)) writes(operand);
    } else if (k == "selector_expression") {
      const int x = f_.Field(n, "operand");
      if (x >= 0 && importIdent(x)) {
        const std::string name = importPath(x) + "." + std::string(f_.Text(f_.Field(n, "field")));
        // Catches state that is only passed along: in fmt.Fprintln(os.Stdout, x) the argument
        // os.Stdout is a door of its own, besides the verdict on the call.
        if (in(name, kProcessState)) addOnce(fn_.doors, name);
      }
    }
  }

  Fn& fn_;
  const Package& pkg_;
  const Parsed& p_;
  const File& f_;
  // From an identifier node to the node that declares it, filled by Resolver.
  std::unordered_map<int, int> uses_;
  // From a declaring node to the type last recorded for it during the walk.
  std::unordered_map<int, TypeRef> types_;
  std::pair<uint32_t, uint32_t> span_{};
};

// The name of a receiver's type: "*", parentheses and type arguments gone.
std::string receiverType(const File& f, int type) {
  // For "*List[T]" the result is "List", which makes the method key "List.Push" the same for
  // value, pointer and generic receivers. A missing type gives an empty string.
  while (type >= 0) {
    const std::string_view k = f.Kind(type);
    if (k == "pointer_type" || k == "parenthesized_type") {
      auto kids = f.Children(type);
      type = kids.empty() ? -1 : kids.back();
    } else if (k == "generic_type") {
      type = f.Field(type, "type");
    } else {
      break;
    }
  }
  return type >= 0 ? std::string(f.Text(type)) : std::string();
}

// The key of a function or method declaration; "" for a method whose
// receiver list does not hold exactly one field.
std::string keyOf(const File& f, int decl) {
  const std::string name(f.Text(f.Field(decl, "name")));
  if (f.Kind(decl) != "method_declaration") return name;
  const auto fields = f.Children(f.Field(decl, "receiver"));
  // Without exactly one receiver field the key is the bare method name.
  if (fields.size() != 1) return name;
  return receiverType(f, f.Field(fields[0], "type")) + "." + name;
}

// Only comments ahead of the package clause count, so a later mention of "Code generated" does not
// exclude a file. Without a package clause the start stays 0, no comment lies before it, and the
// result is false.
bool generated(const File& f) {
  uint32_t package_at = 0;
  for (int c : f.Children(f.Root())) {
    if (f.Kind(c) == "package_clause") {
      package_at = f.At(c).start;
      break;
    }
  }
  for (int c : f.Children(f.Root())) {
    if (f.Kind(c) == "comment" && f.At(c).start < package_at && f.Text(c).find("Code generated") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The compact source text of a type expression: white space squeezed out
// the way Go writes types back.
std::string compact(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    // White space is decided on only when the next character is known, so runs shrink to at most
    // one space and trailing space is dropped. "func(a   int)  error" becomes "func(a int) error",
    // and "a , b" becomes "a, b".
    if (space && !out.empty()) {
      const char prev = out.back();
      const bool word = (std::isalnum(static_cast<unsigned char>(prev)) || prev == '_' || prev == ')' || prev == ']') &&
                        (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '(' || c == '*' || c == '[');
      if (word || prev == ',') out.push_back(' ');
    }
    space = false;
    out.push_back(c);
  }
  return out;
}

// Whether the type at `t` nests deeper than kMaxDepth, looked at without
// recursion.
bool nestsDeeper(const File& f, int t) {
  // Uses a list of pending nodes in place of recursion, because the nesting it measures is what
  // could exhaust the stack. The type itself is depth 0, so 400 levels pass and the next one
  // answers true.
  std::vector<std::pair<int, int>> todo{{t, 0}};
  while (!todo.empty()) {
    auto [n, depth] = todo.back();
    todo.pop_back();
    if (n < 0) continue;
    if (depth > kMaxDepth) return true;
    for (int c : f.Children(n)) todo.emplace_back(c, depth + 1);
  }
  return false;
}

std::string portTypeWithin(const File& f, int t);

// A parameter's port type. A type nested past kMaxDepth, as a file may
// write it, is named by its written text rather than followed on the stack.
std::string portType(const File& f, int t) {
  // This check has to come before portTypeWithin(), which recurses without a limit of its own.
  if (t >= 0 && nestsDeeper(f, t)) return compact(f.Text(t));
  return portTypeWithin(f, t);
}

std::string portTypeWithin(const File& f, int t) {
  if (t < 0) return "";
  const std::string_view k = f.Kind(t);
  if (k == "slice_type" || k == "array_type") {
    const int e = f.Field(t, "element");
    // "[]byte" and "[4]byte" are "bytes", and "[][]byte" is "list<bytes>". Only the spelling
    // "byte" counts: "[]uint8" becomes "list<number>".
    if (f.Kind(e) == "type_identifier" && f.Text(e) == "byte") return "bytes";
    return "list<" + portTypeWithin(f, e) + ">";
  }
  if (k == "pointer_type") {
    auto kids = f.Children(t);
    // Pointers leave no mark on the port type: "*int" is "number", like "int".
    return kids.empty() ? "" : portTypeWithin(f, kids.back());
  }
  if (k == "parenthesized_type") {
    auto kids = f.Children(t);
    return kids.empty() ? "" : portTypeWithin(f, kids.back());
  }
  // An interface with methods does not match here and is named by its written text.
  if (k == "interface_type" && f.Children(t).empty()) return "any";
  if (k == "type_identifier") {
    const std::string_view n = f.Text(t);
    if (n == "any") return "any";
    if (in(n, kNumbers)) return "number";
    if (n == "bool") return "boolean";
    if (n == "string") return "string";
    return std::string(n);
  }
  if (k == "map_type") {
    // For example, "map[string][]int" becomes "map<string,list<number>>".
    return "map<" + portTypeWithin(f, f.Field(t, "key")) + "," + portTypeWithin(f, f.Field(t, "value")) + ">";
  }
  // Types from other packages end here with their written text. goDraft() relies on this when it
  // compares with "context.Context".
  return compact(f.Text(t));
}

// Turns doors into capabilities, one for each kind of effect, with the first door of that kind as
// its note. os.ReadFile and os.WriteFile together give a single "fs.access" whose note is
// os.ReadFile.
std::vector<model::Capability> capabilities(const std::vector<std::string>& doors) {
  std::vector<model::Capability> out;
  std::set<std::string> seen;
  for (const auto& door : doors) {
    std::string effect = "process.host";
    // The first matching prefix wins, so "net/http" has to be tested before "net". A door that
    // matches no prefix keeps "process.host".
    if (base::HasPrefix(door, "net/http")) effect = "net.http";
    else if (base::HasPrefix(door, "net")) effect = "net.socket";
    else if (base::HasPrefix(door, "os/exec")) effect = "process.exec";
    else if (base::HasPrefix(door, "database/sql")) effect = "db.sql";
    else if (base::HasPrefix(door, "math/rand") || base::HasPrefix(door, "crypto/rand")) effect = "entropy.random";
    else if (base::HasPrefix(door, "time.")) effect = "clock.read";
    else if (base::HasPrefix(door, "fmt.") || base::HasPrefix(door, "log")) effect = "io.stream";
    else if (base::HasPrefix(door, "os.") || base::HasPrefix(door, "io/ioutil") || base::HasPrefix(door, "path/filepath")) effect = "fs.access";
    if (!seen.insert(effect).second) continue;
    out.push_back({.effect = effect, .scope = "", .notes = door});
  }
  return out;
}

// The doc comment of a declaration: the comments right above it.
std::string docOf(const File& f, int decl) {
  // Walks back from the declaration over its siblings, tokens included, and stops at the first
  // thing that is not an adjoining comment.
  const int parent = f.At(decl).parent;
  if (parent < 0) return "";
  const auto& siblings = f.At(parent).children;
  auto it = std::find(siblings.begin(), siblings.end(), decl);
  std::vector<std::string> lines;
  uint32_t next_line = f.At(decl).line;
  while (it != siblings.begin()) {
    --it;
    const gosyntax::Node& n = f.At(*it);
    if (!n.named) {
      // Line ends between the comments and the declaration are fine; a
      // blank line is not (it is two line ends in one token or two tokens).
      if (f.Text(*it).find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
      break;
    }
    if (n.kind != "comment") break;
    const uint32_t end_line = n.line + static_cast<uint32_t>(std::count(f.Text(*it).begin(), f.Text(*it).end(), '\n'));
    if (end_line + 1 != next_line) break;
    // The walk goes upwards, so each comment is put in front to restore the source order.
    lines.insert(lines.begin(), std::string(f.Text(*it)));
    next_line = n.line;
  }
  std::string text;
  for (auto& l : lines) {
    std::string_view s = l;
    if (base::HasPrefix(s, "//")) {
      s.remove_prefix(2);
    } else if (base::HasPrefix(s, "/*")) {
      s.remove_prefix(2);
      if (base::HasSuffix(s, "*/")) s.remove_suffix(2);
    }
    // One space after the marker is dropped. Deeper indentation stays until the joined text is
    // trimmed as a whole.
    if (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    text += std::string(s);
    text += "\n";
  }
  return firstLine(base::TrimSpace(text));
}

int64_t lineOf(const Parsed& p, int decl) {
  const uint32_t line = p.file.At(decl).line;
  int64_t shown = line;
  for (const auto& [at, set] : p.lineDirectives) {
    if (at < line) shown = set + static_cast<int64_t>(line - at - 1);
  }
  return shown;
}

// Gives each function its status and why in three passes: those with doors of their own become
// effects, the effect spreads to their callers, and the rest are proven pure or left unmapped. The
// spread must be finished before the proof, which rejects functions already marked as effects.
void settle(std::map<std::string, Fn>& table) {
  for (auto& [key, fn] : table) {
    if (!fn.doors.empty()) {
      fn.status = "effect";
      fn.why = "reaches " + base::Join(fn.doors, ", ");
    }
  }
  // Repeats until a round changes nothing, because a caller can come before its callee in key
  // order. It ends because each change marks one more function and no mark is taken back.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& [key, fn] : table) {
      if (fn.status == "effect") continue;
      for (const auto& callee : fn.calls) {
        auto it = table.find(callee);
        if (it == table.end() || it->second.status != "effect") continue;
        fn.status = "effect";
        // The reasons chain up: if A calls B and B calls C, A reads "calls B, which calls C, which
        // reaches os.ReadFile".
        fn.why = "calls " + callee + ", which " + it->second.why;
        if (it->second.nonDet) fn.nonDet = true;
        // The doors travel with the status, so the caller's draft can list capabilities although
        // it opens no door itself.
        for (const auto& d : it->second.doors) addOnce(fn.doors, d);
        changed = true;
        // One such callee settles the status. Marked functions are skipped in later rounds, so why
        // and the inherited doors come from the first one found.
        break;
      }
    }
  }
  // Remembers each answer, so a function shared by many callers is examined once.
  std::map<std::string, bool> proven;
  std::function<bool(const std::string&, std::set<std::string>&)> prove = [&](const std::string& key,
                                                                              std::set<std::string>& path) {
    if (auto it = proven.find(key); it != proven.end()) return it->second;
    // Meeting a function again on the way counts as proven at that point. Plain recursion
    // therefore does not prevent a proof, and the descent ends.
    if (path.contains(key)) return true;
    path.insert(key);
    bool ok = false;
    // A key that is not in the table leaves ok false and is not proven.
    if (auto it = table.find(key); it != table.end()) {
      const Fn& fn = it->second;
      ok = fn.unknowns.empty() && fn.status != "effect";
      for (const auto& c : fn.calls) {
        if (!ok) break;
        ok = prove(c, path);
      }
    }
    proven[key] = ok;
    return ok;
  };
  for (auto& [key, fn] : table) {
    if (fn.status == "effect") continue;
    std::set<std::string> path;
    if (prove(key, path)) {
      // A function that is proven but returns nothing is unmapped, because a pure block needs a
      // value to give.
      if (fn.hasResult) {
        fn.status = "pure";
        fn.why = "only vouched computation and proven local calls";
      } else {
        fn.status = "unmapped";
        fn.why = "returns nothing: its work is a mutation, not a value";
        // Added after the answer is already in proven, so callers of this function are not held
        // back by it.
        addOnce(fn.unknowns, "no result");
      }
    } else if (!fn.unknowns.empty()) {
      fn.status = "unmapped";
      fn.why = "cannot see through: " + base::Join(fn.unknowns, ", ");
    } else {
      fn.status = "unmapped";
      // Used when none of the direct callees lists an unknown at this moment, for instance because
      // the obstacle lies further down the calls.
      fn.why = "calls a local function that is not proven";
      for (const auto& c : fn.calls) {
        auto it = table.find(c);
        if (it == table.end() || it->second.unknowns.empty()) continue;
        fn.why = "calls " + c + ", which cannot see through: " + base::Join(it->second.unknowns, ", ");
        // The callee's unknowns are copied so that this draft's list names what stands in the way.
        // The first callee that has some is enough.
        for (const auto& u : it->second.unknowns) addOnce(fn.unknowns, u);
        break;
      }
    }
  }
}

// Builds the block definition from the signature and the settled Fn, so it must run after
// settle(). Ports come from syntax alone: parameters become inputs and results outputs, while a
// context parameter and error results become metadata flags.
Draft goDraft(const Parsed& p, const std::string& dir, const Fn& fn) {
  const File& f = p.file;
  Draft d;
  const std::string name(f.Text(f.Field(fn.decl, "name")));
  d.id = safeID({"go", dir, name});
  model::BlockDef& def = d.definition;
  def.id = d.id;
  def.name = name;
  def.version = "0.1.0";
  def.category = "logic";
  def.kind = "deterministic";
  def.language = "go";
  def.cost.model = "free";
  def.refs = std::vector<model::BlockRef>{};
  // Counts parameters, context included, so a made-up name tells the position: in "func F(ctx
  // context.Context, _ int)" the only input is "arg1".
  int index = 0;
  std::vector<model::Port> inputs, outputs;
  for (int field : f.Children(f.Field(fn.decl, "parameters"))) {
    const std::string type = portType(f, f.Field(field, "type"));
    std::vector<std::string> names;
    for (int n : f.Fields(field, "name")) names.emplace_back(f.Text(n));
    // A parameter with only a type still needs a port, so it gets one empty name that is replaced
    // below.
    if (names.empty()) names.emplace_back();
    for (auto& n : names) {
      // "xs ...int" arrives in the function as a slice, so its port is "list<number>".
      const std::string port_type = f.Kind(field) == "variadic_parameter_declaration" ? "list<" + type + ">" : type;
      if (port_type == "context.Context") {
        def.metadata["context"] = true;
      } else {
        model::Port port;
        port.name = n.empty() || n == "_" ? fmt::format("arg{}", index) : n;
        port.type = port_type;
        port.required = true;
        inputs.push_back(std::move(port));
      }
      ++index;
    }
  }
  const int result = f.Field(fn.decl, "result");
  std::vector<std::pair<std::string, int>> results;  // name, type node
  if (result >= 0 && f.Kind(result) == "parameter_list") {
    for (int field : f.Children(result)) {
      const auto names = f.Fields(field, "name");
      // A result without a name adds one entry, and "(a, b int)" adds two that share a type node.
      if (names.empty()) results.emplace_back("", f.Field(field, "type"));
      for (int n : names) results.emplace_back(std::string(f.Text(n)), f.Field(field, "type"));
    }
  } else if (result >= 0) {
    results.emplace_back("", result);
  }
  for (const auto& [n, type] : results) {
    const std::string port_type = portType(f, type);
    // An error is not an output: "(int, error)" gives one number port and marks the block as
    // fallible.
    if (port_type == "error") {
      def.metadata["fallible"] = true;
      continue;
    }
    model::Port port;
    port.name = n;
    port.type = port_type;
    outputs.push_back(std::move(port));
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].name.empty() || outputs[i].name == "_") {
      // Names are given after the errors are gone. "(int, error)" therefore has the single port
      // "result", and "(int, string, error)" has "result0" and "result1".
      outputs[i].name = outputs.size() == 1 ? "result" : fmt::format("result{}", i);
    }
  }
  def.inputs = inputs;
  def.outputs = outputs;
  if (fn.status == "effect") {
    def.side = "effect";
    def.capabilities = capabilities(fn.doors);
    def.cost.notes = "unpriced draft";
    // Only effects can change the kind set above; a pure draft stays deterministic.
    if (fn.nonDet) def.kind = "non-deterministic";
  } else if (fn.status == "pure") {
    // An unmapped draft matches neither branch, so its side keeps the default value.
    def.side = "pure";
  }
  def.entrypoint = "./" + fn.path + "#" + name;
  d.origin = "go-func";
  d.status = fn.status;
  d.why = fn.why;
  d.unknowns = fn.unknowns;
  d.source = {.path = fn.path, .line = lineOf(p, fn.decl)};
  d.doc = docOf(f, fn.decl);
  return d;
}

}  // namespace

// Works in phases that need each other's results: parse the files, collect the package's
// declarations, observe each function against them, settle the statuses, and then build drafts for
// exported functions. The trees in parsed stay alive to the end because Fn points into them.
std::pair<std::vector<Draft>, std::vector<std::string>> scanGoPackage(const std::string& root, const std::string& dir,
                                                                      const std::vector<std::string>& files) {
  std::vector<std::string> issues;
  // Held by pointer so that the addresses kept in Fn stay valid however the vector grows or moves.
  std::vector<std::unique_ptr<Parsed>> parsed;
  std::string package_name;
  for (const auto& path : files) {
    auto data = base::ReadFileBeneath(root, path, kMaxFileBytes);
    if (!data) continue;  // gone, too large, not a regular file or behind a link out
    auto p = std::make_unique<Parsed>();
    p->path = path;
    p->file = File::Parse(std::move(*data));
    // A file with a syntax error gives an issue and is left out whole. Calls to functions it
    // declares then look like unknown names in the other files.
    if (p->file.FirstError()) {
      issues.push_back(path + ": " + firstLine(*p->file.FirstError()));
      continue;
    }
    // Generated files are left out without an issue, and their functions are missing from the
    // table in the same way.
    if (generated(p->file)) continue;
    parsed.push_back(std::move(p));
  }
  Package pkg;
  for (auto& p : parsed) {
    const File& f = p->file;
    for (int top : f.Children(f.Root())) {
      const std::string_view k = f.Kind(top);
      // The first file that was kept names the package.
      if (k == "package_clause" && package_name.empty()) {
        for (int c : f.Children(top)) package_name = std::string(f.Text(c));
      } else if (k == "import_declaration") {
        // Gathers both forms: a single import and the specs of a group in parentheses.
        std::vector<int> specs;
        for (int c : f.Children(top)) {
          if (f.Kind(c) == "import_spec") specs.push_back(c);
          if (f.Kind(c) == "import_spec_list") {
            for (int s : f.Children(c)) {
              if (f.Kind(s) == "import_spec") specs.push_back(s);
            }
          }
        }
        for (int s : specs) {
          const std::string path = trimQuotes(f.Text(f.Field(s, "path")));
          const int name = f.Field(s, "name");
          std::string local;
          if (name >= 0) {
            local = std::string(f.Text(name));
          } else {
            // Without a name of its own an import is known by the last part of its path:
            // "math/rand" is used as "rand".
            local = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
          }
          // Blank and dot imports give no name to write before a dot. What a dot import brings in
          // shows up as an unknown call.
          if (local == "_" || local == "." || local.empty()) continue;
          p->imports[local] = path;
        }
      } else if (k == "type_declaration") {
        for (int spec : f.Children(top)) {
          if (int n = f.Field(spec, "name"); n >= 0) pkg.types.insert(std::string(f.Text(n)));
        }
      } else if (k == "var_declaration" || k == "const_declaration") {
        for (int spec : f.Children(top)) {
          for (int n : f.Fields(spec, "name")) {
            if (f.Kind(n) != "identifier") continue;
            p->topLevel.insert(std::string(f.Text(n)));
            // Constants are declared names too but cannot be written, so only variables enter the
            // set that writes() checks.
            if (k == "var_declaration") pkg.vars.insert(std::string(f.Text(n)));
          }
        }
      } else if (k == "function_declaration" || k == "method_declaration") {
        // Methods are left out because a method name does not hide an import or a builtin.
        if (k == "function_declaration") p->topLevel.insert(std::string(f.Text(f.Field(top, "name"))));
        // A declaration without a body, as for a function written in assembly, has nothing to
        // read. It stays out of the table, so calls to it become unknowns.
        if (f.Field(top, "body") < 0) continue;
        Fn fn;
        fn.key = keyOf(f, top);
        fn.file = &p->file;
        fn.parsed = p.get();
        fn.decl = top;
        fn.path = p->path;
        fn.imports = &p->imports;
        fn.hasReceiver = k == "method_declaration";
        const int result = f.Field(top, "result");
        // An empty result list "()" counts as no result.
        fn.hasResult = result >= 0 && (f.Kind(result) != "parameter_list" || !f.Children(result).empty());
        if (pkg.table.contains(fn.key)) {
          pkg.extras[fn.key].push_back(std::move(fn));
        } else {
          pkg.table.emplace(fn.key, std::move(fn));
        }
      } else if (k == "comment") {
        const std::string_view text = f.Text(top);
        if (base::HasPrefix(text, "//line ")) {
          const size_t colon = text.rfind(':');
          // Without a colon, npos + 1 wraps to 0 and the whole text is parsed, which is harmless
          // because the test of colon then rejects it. Numbers below 1 are ignored.
          if (auto n = base::Atoi(text.substr(colon + 1)); colon != std::string_view::npos && n && *n > 0) {
            p->lineDirectives.emplace_back(f.At(top).line, *n);
          }
        }
      }
    }
  }
  // Runs only after the files have been collected, since a function may call or write something
  // declared in a later file.
  for (auto& [key, fn] : pkg.table) {
    Observer(fn, pkg, *fn.parsed).run();
    for (auto& extra : pkg.extras[key]) {
      Observer(extra, pkg, *extra.parsed).run();
      // The variants share one entry, so a door or unknown in any of them counts for the function.
      // Signature, doc and source stay those of the first declaration.
      if (extra.nonDet) fn.nonDet = true;
      for (auto& d : extra.doors) addOnce(fn.doors, d);
      for (auto& u : extra.unknowns) addOnce(fn.unknowns, u);
      for (auto& c : extra.calls) addOnce(fn.calls, c);
    }
  }
  settle(pkg.table);
  std::vector<Draft> drafts;
  // Returned this late so that the issues of a main package are still reported. It gives no
  // drafts.
  if (package_name == "main") return {drafts, issues};
  for (const auto& [key, fn] : pkg.table) {
    if (fn.hasReceiver) continue;
    const std::string name(fn.file->Text(fn.file->Field(fn.decl, "name")));
    // Exported means an ASCII capital here; a name that starts with any other character gives no
    // draft. The drafts follow the key order of the table.
    if (name.empty() || !(name[0] >= 'A' && name[0] <= 'Z')) continue;
    drafts.push_back(goDraft(*fn.parsed, dir, fn));
  }
  return {drafts, issues};
}

std::pair<Draft, bool> DraftFor(const std::string& root, const std::string& file, const std::string& name) {
  const std::string clean = base::Clean(file);
  // After cleaning, a path that leaves the root can only begin with "..", so these tests keep the
  // lookup below root. Absolute paths are refused too.
  if (clean == ".." || base::HasPrefix(clean, "../") || base::HasPrefix(clean, "/")) return {Draft{}, false};
  const std::string dir = base::Dir(clean);
  auto entries = base::ReadDir(dir == "." ? root : base::Join(root, dir));
  if (!entries) return {Draft{}, false};
  std::vector<std::string> files;
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    const std::string& n = e.name;
    // Test files are left out, so a function declared in one is not found.
    if (n.size() <= 2 || !base::HasSuffix(n, ".go") || base::HasSuffix(n, "_test.go")) continue;
    files.push_back(dir == "." ? n : dir + "/" + n);
  }
  // The order decides which declaration of a repeated name goes into the table first, so sorting
  // makes the answer independent of how the folder is listed.
  std::sort(files.begin(), files.end());
  auto [drafts, issues] = scanGoPackage(root, dir, files);
  for (auto& d : drafts) {
    // Both paths are cleaned and relative to the root, so comparing the text is enough. For a name
    // declared in two files the draft carries the first file's path, and asking for the second
    // finds nothing.
    if (d.definition.name == name && d.source.path == clean) return {std::move(d), true};
  }
  return {Draft{}, false};
}

}  // namespace qvl::blockdraft
