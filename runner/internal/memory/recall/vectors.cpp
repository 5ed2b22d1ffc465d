/*
 * Keeps vectors as rows of one flat float array, each scaled to unit length when built, so that a
 * dot product with a scaled query gives the cosine. Rows go to and from bytes as four-byte
 * little-endian floats with no header, so the reader must be given the dimension the writer used.
 * A separate step merges two ranked chunk lists by rank alone and fills a result under limits on
 * chunks, chunks per document and tokens.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "runner/internal/memory/recall/index.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::recall {
namespace {

void Normalise(float* v, size_t n) {
  float sum = 0;
  for (size_t i = 0; i < n; ++i) sum += v[i] * v[i];
  const float norm = std::sqrt(sum);
  // A zero row stays zero: dividing by its length would turn it into NaN, while a zero row scores
  // 0 against a finite query.
  if (norm == 0) return;
  for (size_t i = 0; i < n; ++i) v[i] /= norm;
}

void PutLE(char* out, float f) {
  const uint32_t u = std::bit_cast<uint32_t>(f);
  // Shifting the bits out fixes the byte order whatever the host's own is: 1.0f is 0x3f800000 and
  // goes out as 00 00 80 3f.
  for (int b = 0; b < 4; ++b) out[b] = static_cast<char>((u >> (8 * b)) & 0xff);
}

float GetLE(const char* in) {
  uint32_t u = 0;
  // The step through unsigned char matters where char is signed: a byte of 0x80 or more would
  // otherwise spread ones over the higher bytes.
  for (int b = 0; b < 4; ++b) u |= static_cast<uint32_t>(static_cast<unsigned char>(in[b])) << (8 * b);
  return std::bit_cast<float>(u);
}

}  // namespace

Vectors NewVectors(int dim, const std::vector<std::vector<float>>& rows) {
  Vectors v;
  if (dim <= 0) return v;
  v.dim_ = dim;
  const size_t d = static_cast<size_t>(dim);
  v.data_.reserve(rows.size() * d);
  for (const auto& row : rows) {
    const size_t at = v.data_.size();
    // Short rows are padded with zeros and long ones cut, so row i starts at i * dim. The scaling
    // below sees only the values kept.
    for (size_t i = 0; i < d; ++i) v.data_.push_back(i < row.size() ? row[i] : 0.0f);
    Normalise(v.data_.data() + at, d);
  }
  return v;
}

std::vector<float> Vectors::Row(size_t i) const {
  if (i >= Len()) return {};
  const size_t d = static_cast<size_t>(dim_);
  return {data_.begin() + static_cast<std::ptrdiff_t>(i * d), data_.begin() + static_cast<std::ptrdiff_t>((i + 1) * d)};
}

std::vector<VecHit> Vectors::Search(const std::vector<float>& q, int k) const {
  std::vector<VecHit> out;
  const size_t rows = Len();
  if (rows == 0 || k < 1) return out;
  const size_t d = static_cast<size_t>(dim_);
  std::vector<float> query(d, 0.0f);
  std::copy_n(q.begin(), std::min(q.size(), d), query.begin());
  Normalise(query.data(), d);
  out.reserve(rows);
  for (size_t j = 0; j < rows; ++j) {
    const float* r = data_.data() + j * d;
    float s = 0;
    for (size_t i = 0; i < d; ++i) s += r[i] * query[i];
    // A damaged row (not a number) ranks last rather than breaking the order.
    if (std::isnan(s)) s = -std::numeric_limits<float>::infinity();
    out.push_back({j, s});
  }
  const size_t keep = std::min(rows, static_cast<size_t>(k));
  // Only the best `keep` hits need full order. Equal scores fall back to the lower index, which
  // makes the answer repeatable.
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(),
                    [](const VecHit& a, const VecHit& b) { return a.Score != b.Score ? a.Score > b.Score : a.Index < b.Index; });
  out.resize(keep);
  return out;
}

Result<> Vectors::Encode(const std::function<Result<>(std::string_view)>& write) const {
  char buf[4];
  for (float f : data_) {
    PutLE(buf, f);
    if (auto r = write(std::string_view(buf, 4)); !r) return Fail(Wrap(r.error(), "write vectors"));
  }
  return Ok();
}

std::string Vectors::Bytes() const {
  std::string out(data_.size() * 4, '\0');
  for (size_t i = 0; i < data_.size(); ++i) PutLE(out.data() + 4 * i, data_[i]);
  return out;
}

Result<Vectors> ReadVectors(std::string_view bytes, int dim) {
  if (dim <= 0) return Fail(Error(fmt::format("vectors: dim is {}", dim)));
  const size_t row = 4 * static_cast<size_t>(dim);
  // Empty input passes and gives a table with no rows. Values are taken as stored and not scaled
  // again.
  if (bytes.size() % row != 0)
    return Fail(Error(fmt::format("vectors file is {} bytes, not a multiple of dim {}", bytes.size(), dim)));
  Vectors v;
  v.dim_ = dim;
  v.data_.resize(bytes.size() / 4);
  for (size_t i = 0; i < v.data_.size(); ++i) v.data_[i] = GetLE(bytes.data() + 4 * i);
  return v;
}

RecallResult Fuse(const std::vector<Hit>& lexical, const std::vector<Hit>& vector, FuseOpts opts) {
  if (opts.Limit < 1) opts.Limit = 6;
  if (opts.MaxTokens < 1) opts.MaxTokens = 2000;
  if (opts.PerDoc < 1) opts.PerDoc = 2;
  struct Entry {
    double score = 0;
    const Chunk* chunk = nullptr;
  };
  std::map<std::string, Entry> fused;
  for (const auto* list : {&lexical, &vector})
    for (const auto& h : *list) {
      auto& e = fused[h.chunk.Key];
      // A chunk at rank 10 in both lists gets 2/70, about 0.029, and passes one that is first in a
      // single list with 1/61, about 0.016.
      e.score += 1.0 / (60.0 + static_cast<double>(h.Rank));
      // Points into the caller's lists, which outlive this call; the result gets copies.
      e.chunk = &h.chunk;
    }
  std::vector<std::pair<std::string_view, const Entry*>> order;
  order.reserve(fused.size());
  for (const auto& [k, e] : fused) order.emplace_back(k, &e);
  // The map yields keys in order and the sort is stable, so equal scores stay ordered by key.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second->score > b.second->score; });
  RecallResult out;
  out.Vector = !vector.empty();
  std::map<std::string, int> per_doc;
  for (const auto& [key, e] : order) {
    if (static_cast<int>(out.Chunks.size()) >= opts.Limit) break;
    const Chunk& c = *e->chunk;
    int& n = per_doc[c.DocID];
    if (n >= opts.PerDoc) continue;
    const int cost = static_cast<int>(static_cast<double>(Tokens(c.Text).size()) * 1.3);
    // Skips rather than stops, so a smaller chunk further down can still use the tokens left.
    if (!out.Chunks.empty() && out.Tokens + cost > opts.MaxTokens) continue;
    out.Chunks.push_back(c);
    out.Tokens += cost;
    ++n;
  }
  return out;
}

}  // namespace qvl::recall
