#include "runner/internal/context/recallstore/recallstore.hpp"

#include <charconv>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/memory/recall/text.hpp"
#include "runner/internal/memory/recall/workers.hpp"

namespace qvl::recallstore {
namespace {

using base::Json;

Result<> WriteAtomic(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, 0644, base::Base(path) + ".tmp-*");
}

}  // namespace

namespace {

// One chunk's line: the fields in the order and form an object of them
// marshals to, without building one. `out` should be a line's worth of
// text (the JSON writer may grow what it appends to by doubling it).
void AppendChunk(std::string& out, const recall::Chunk& c) {
  out += "{\"Key\":";
  base::AppendJSONString(out, c.Key);
  out += ",\"Source\":";
  base::AppendJSONString(out, c.Source);
  out += ",\"DocID\":";
  base::AppendJSONString(out, c.DocID);
  out += ",\"Title\":";
  base::AppendJSONString(out, c.Title);
  out += ",\"Ref\":";
  base::AppendJSONString(out, c.Ref);
  out += ",\"Text\":";
  base::AppendJSONString(out, c.Text);
  out += ",\"At\":";
  char num[24];
  out.append(num, static_cast<size_t>(std::to_chars(num, num + sizeof num, c.At).ptr - num));
  out += ",\"Hash\":";
  base::AppendJSONString(out, c.Hash);
  out += '}';
}

}  // namespace

std::string EncodeChunk(const recall::Chunk& c) {
  std::string out;
  AppendChunk(out, c);
  return out;
}

bool DecodeChunk(std::string_view line, recall::Chunk& c) {
  if (line.size() > kMaxLine) return false;
  auto v = base::Unmarshal(line);
  if (!v || !v->is_object()) return false;
  const Json& o = *v;
  for (const char* k : {"Key", "Source", "DocID", "Title", "Ref", "Text", "Hash"})
    if (!o[k].is_null() && !o[k].is_string()) return false;
  if (!o["At"].is_null() && !o["At"].is_integer()) return false;
  c.Key = o["Key"].as_string();
  c.Source = o["Source"].as_string();
  c.DocID = o["DocID"].as_string();
  c.Title = o["Title"].as_string();
  c.Ref = o["Ref"].as_string();
  c.Text = o["Text"].as_string();
  c.At = o["At"].as_int();
  c.Hash = o["Hash"].as_string();
  // A line saved without its hash is taken with the hash of its text.
  if (c.Hash.empty()) c.Hash = recall::Hash(c.Text);
  return true;
}

Result<std::optional<recall::Saved>> Disk::Load() {
  auto mtext = base::ReadFileLimit(base::Join(dir_, "manifest.json"), 256u << 20);
  if (!mtext) {
    if (Is(mtext.error(), ErrNotExist)) return std::optional<recall::Saved>();
    return Fail(Wrap(mtext.error(), "read manifest"));
  }
  auto m = base::Unmarshal(*mtext);
  if (!m || !m->is_object()) return std::optional<recall::Saved>();
  recall::Saved s;
  s.model = (*m)["model"].is_string() ? (*m)["model"].as_string() : "";
  const int64_t dim = (*m)["dim"].is_integer() ? (*m)["dim"].as_int() : 0;
  s.dim = dim > 0 && dim <= kMaxDim ? static_cast<int>(dim) : 0;
  s.updated_at = (*m)["updated_at"].as_int();
  const std::string chunks_path = base::Join(dir_, "chunks.jsonl");
  // Read with a bound one byte past the limit: a file past it is refused
  // without being read whole.
  auto text = base::ReadFileLimit(chunks_path, kMaxChunksFile + 1);
  if (!text && !Is(text.error(), ErrNotExist)) {
    if (Is(text.error(), ErrTooLarge)) return Fail(Error(recall::ErrIndexLimit));
    return Fail(Wrap(text.error(), "open chunks"));
  }
  if (text) {
    if (text->size() > kMaxChunksFile) return Fail(Error(recall::ErrIndexLimit));
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < text->size();) {
      size_t nl = text->find('\n', pos);
      size_t end = nl == std::string::npos ? text->size() : nl;
      std::string_view line(text->data() + pos, end - pos);
      pos = end + 1;
      if (line.empty()) continue;
      if (lines.size() >= recall::kMaxChunks) return Fail(Error(recall::ErrIndexLimit));
      lines.push_back(line);
    }
    // The lines are decoded by a few threads, then taken in order.
    std::vector<recall::Chunk> decoded(lines.size());
    std::vector<char> good(lines.size(), 0);
    const size_t nw = recall::Workers(0, lines.size(), 512);
    recall::OnWorkers(nw, [&](size_t w) {
      for (size_t i = lines.size() * w / nw, to = lines.size() * (w + 1) / nw; i < to; ++i)
        good[i] = lines[i].size() <= kMaxLine && DecodeChunk(lines[i], decoded[i]);
    });
    s.chunks.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].size() > kMaxLine) return Fail(Error("read chunks: line too long"));
      if (!good[i]) break;  // a bad line ends the reading, keeping what came before
      s.chunks.push_back(std::move(decoded[i]));
    }
  }
  for (const char* key : {"doc_hashes", "doc_stamps"}) {
    auto& into = std::string_view(key) == "doc_hashes" ? s.doc_hashes : s.doc_stamps;
    if (!(*m)[key].is_object()) continue;
    for (const auto& [k, v] : (*m)[key].as_object())
      if (v.is_string()) into[k] = v.as_string();
  }
  // Vectors of this model and dimension, one row per chunk, or none at all.
  bool ok = s.dim > 0 && (!expect_ || (s.model == want_model_ && s.dim == want_dim_));
  if (ok) {
    const size_t want = 4u * static_cast<size_t>(s.dim) * s.chunks.size();
    auto st = base::Lstat(base::Join(dir_, "vectors.f32"));
    ok = st && st->is_regular && want <= kMaxVectorsFile && static_cast<size_t>(st->size) == want;
    if (ok) {
      auto bytes = base::ReadFileLimit(base::Join(dir_, "vectors.f32"), kMaxVectorsFile);
      auto v = bytes ? recall::ReadVectors(*bytes, s.dim) : Result<recall::Vectors>(Fail(bytes.error()));
      ok = v && v->Len() == s.chunks.size() && !s.chunks.empty();
      if (ok) s.vectors = std::move(*v);
    }
  }
  if (!ok) {
    // Without their vectors the chunks are taken as lexical ones; their
    // hashes stay, so unchanged documents are not split again and only
    // their missing rows are embedded.
    s.model.clear();
    s.dim = 0;
  }
  return std::optional<recall::Saved>(std::move(s));
}

Result<> Disk::Save(const recall::Saved& s) {
  if (auto r = base::MkdirAll(dir_, 0755); !r) return Fail(Wrap(r.error(), "create index dir"));
  // A few threads encode runs of lines; the runs are joined in order.
  const size_t nw = recall::Workers(0, s.chunks.size(), 512);
  std::vector<std::string> parts(nw);
  recall::OnWorkers(nw, [&](size_t w) {
    const size_t from = s.chunks.size() * w / nw, to = s.chunks.size() * (w + 1) / nw;
    size_t guess = 0;
    for (size_t i = from; i < to; ++i) guess += s.chunks[i].Text.size() + s.chunks[i].DocID.size() * 3 + 128;
    std::string& part = parts[w];
    part.reserve(guess + guess / 8);
    std::string line;
    for (size_t i = from; i < to; ++i) {
      line.clear();
      AppendChunk(line, s.chunks[i]);
      part += line;
      part += '\n';
    }
  });
  std::string text;
  if (nw == 1) {
    text = std::move(parts[0]);
  } else {
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    text.reserve(total);
    for (auto& p : parts) {
      text += p;
      std::string().swap(p);
    }
  }
  if (auto r = WriteAtomic(base::Join(dir_, "chunks.jsonl"), text); !r) return Fail(Wrap(r.error(), "write chunks"));
  const bool vectors = s.vectors && s.vectors->Len() > 0;
  if (vectors) {
    if (auto r = WriteAtomic(base::Join(dir_, "vectors.f32"), s.vectors->Bytes()); !r)
      return Fail(Wrap(r.error(), "write vectors"));
  } else {
    (void)base::Remove(base::Join(dir_, "vectors.f32"));
  }
  Json hashes = Json::object();
  for (const auto& [k, v] : s.doc_hashes) hashes.as_object().emplace_back(k, Json(v));
  Json m = Json::object();
  m["model"] = vectors ? s.model : "";
  m["dim"] = vectors ? s.dim : 0;
  m["updated_at"] = s.updated_at;
  m["doc_hashes"] = std::move(hashes);
  Json stamps = Json::object();
  for (const auto& [k, v] : s.doc_stamps) stamps.as_object().emplace_back(k, Json(v));
  if (!s.doc_stamps.empty()) m["doc_stamps"] = std::move(stamps);
  return WriteAtomic(base::Join(dir_, "manifest.json"), base::MarshalIndent(m) + "\n");
}

Result<std::string> RepoDir(const Context& ctx, std::string_view repo) {
  auto abs = base::Abs(repo);
  if (!abs) return Fail(abs.error());
  if (profile::RepoWriteAllowed(ctx, *abs, {".quorvel/recall"})) return base::Join(*abs, ".quorvel", "recall");
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(homedir::Dir(*home, "recall"), base::Sha256Hex(*abs));
}

Result<std::shared_ptr<Disk>> ForRepo(const Context& ctx, std::string_view repo) {
  auto dir = RepoDir(ctx, repo);
  if (!dir) return Fail(dir.error());
  return std::make_shared<Disk>(*dir);
}

}  // namespace qvl::recallstore
