// The memory and cloud sources of the recall index.
#include "runner/internal/memory/memsources/memsources.hpp"

#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::memsources {

namespace {

constexpr size_t kTitleBytes = 60;
// The control plane's answer is read up to this many bytes.
constexpr size_t kMaxCloudAnswer = size_t{32} << 20;

// Sorts a document into the changed or the unchanged ones.
void offer(recall::SourceDocs& out, const std::map<std::string, std::string>& known, recall::Doc d) {
  if (auto k = known.find(d.Source + ":" + d.ID); k != known.end() && k->second == recall::Hash(d.Text)) {
    out.unchanged.push_back(std::move(d.ID));
    return;
  }
  out.docs.push_back(std::move(d));
}

class AgentMemory : public recall::Source {
 public:
  explicit AgentMemory(std::string home) : home_(std::move(home)) {}
  std::string ID() const override { return "agent_memory"; }
  Result<recall::SourceDocs> Docs(const Context& ctx, const std::map<std::string, std::string>& known) override {
    recall::SourceDocs out;
    for (const auto& n : memgraph::ScanAgentMemory(home_)) {
      if (auto err = ctx.Err()) return Fail(*err);
      offer(out, known, AgentMemoryDoc(n));
    }
    return out;
  }

 private:
  std::string home_;
};

class Memory : public recall::Source {
 public:
  Memory(std::shared_ptr<memory::Store> store, int limit) : store_(std::move(store)), limit_(limit) {}
  std::string ID() const override { return "memory"; }
  Result<recall::SourceDocs> Docs(const Context&, const std::map<std::string, std::string>& known) override {
    recall::SourceDocs out;
    if (!store_) return out;
    auto entries = store_->List(limit_);
    if (!entries) return Fail(entries.error());
    std::unordered_set<std::string> covered;
    for (const auto& e : *entries) {
      if (e.Kind == memory::kSummary) covered.insert(e.Covers.begin(), e.Covers.end());
    }
    for (const auto& e : *entries) {
      if (covered.contains(e.ID) || base::TrimSpace(e.Text).empty()) continue;
      offer(out, known,
            recall::Doc{.Source = "memory",
                        .ID = e.ID,
                        .Title = TitleOfEntry(e),
                        .Ref = "memory:" + e.ID,
                        .Text = fmt::format("[{}] {}", e.Kind, e.Text),
                        .At = e.At});
    }
    return out;
  }

 private:
  std::shared_ptr<memory::Store> store_;
  int limit_;
};

class Media : public recall::Source {
 public:
  explicit Media(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}
  std::string ID() const override { return "media"; }
  Result<recall::SourceDocs> Docs(const Context&, const std::map<std::string, std::string>& known) override {
    recall::SourceDocs out;
    for (const auto& dir : dirs_) {
      auto all = media::Load(dir);
      if (!all) continue;
      for (const auto& x : *all) {
        std::string text = base::TrimSpace(x.Text());
        if (text.empty()) continue;
        offer(out, known,
              recall::Doc{.Source = "media",
                          .ID = x.ID,
                          .Title = TitleOf(x),
                          .Ref = x.Meta.Path,
                          .Text = std::move(text),
                          .At = x.Meta.ModTime});
      }
    }
    return out;
  }

 private:
  std::vector<std::string> dirs_;
};

class Cloud : public recall::Source {
 public:
  Cloud(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {}
  std::string ID() const override { return "cloud"; }
  Result<recall::SourceDocs> Docs(const Context& ctx, const std::map<std::string, std::string>& known) override {
    recall::SourceDocs out;
    if (token_.empty() || base_.empty()) return out;
    net::ClientRequest req;
    req.url = base_ + "/api/ctx/recall-source";
    if (req.url.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return Fail(Wrap(Error("invalid URL"), "cloud request"));
    }
    req.header.Set("Authorization", "Bearer " + token_);
    req.timeout = std::chrono::seconds(5);
    req.max_body = kMaxCloudAnswer;
    auto resp = net::Client().Do(ctx, req);
    if (!resp) return Fail(Wrap(resp.error(), "cloud unreachable"));
    if (resp->status != 200) return Fail(Error(fmt::format("cloud answered {}", resp->status)));
    auto j = base::Unmarshal(resp->body);
    if (!j) return Fail(Wrap(j.error(), "cloud payload"));
    const base::Json& body = *j;
    if (!body.is_object() || !(body["items"].is_array() || body["items"].is_null())) {
      return Fail(Wrap(Error("the answer is not an object with a list of items"), "cloud payload"));
    }
    for (const auto& it : body["items"].as_array()) {
      if (!it.is_object()) return Fail(Wrap(Error("an item is not an object"), "cloud payload"));
      for (const char* k : {"id", "kind", "title", "text"}) {
        if (!it[k].is_null() && !it[k].is_string()) {
          return Fail(Wrap(Error(fmt::format("item field {} is not text", k)), "cloud payload"));
        }
      }
      const base::Json& at = it["at"];
      if (!at.is_null() && !(at.is_integer() && (!at.is_unsigned() || at.as_uint() <= INT64_MAX))) {
        return Fail(Wrap(Error("item field at is not a whole number"), "cloud payload"));
      }
      const std::string& kind = it["kind"].as_string();
      const std::string& title = it["title"].as_string();
      const std::string& text = it["text"].as_string();
      offer(out, known,
            recall::Doc{.Source = "cloud",
                        .ID = it["id"].as_string(),
                        .Title = title,
                        .Ref = it["id"].as_string(),
                        .Text = kind.empty() ? text : fmt::format("{} ({})\n{}", title, kind, text),
                        .At = at.is_unsigned() ? static_cast<int64_t>(at.as_uint()) : at.as_int()});
    }
    return out;
  }

 private:
  std::string base_, token_;
};

}  // namespace

recall::Doc AgentMemoryDoc(const memgraph::Note& n) {
  // Agents write whatever they met into their notes; what reaches the index
  // (and from it other agents) carries no credential: not in the body, nor
  // in the heading and the front matter's description, which are shown
  // before it and the heading again as the document's title.
  std::string title = secretmask::Mask(n.Title).text;
  std::string label = "agent memory";
  if (!n.Type.empty()) label += ", " + n.Type;
  std::string text = title;
  if (!n.Summary.empty()) text += "\n" + secretmask::Mask(n.Summary).text;
  text += fmt::format("\n({}, {})\n\n", label, memgraph::ProjectLabel(n.Project));
  text += base::Join(secretmask::MaskAll(base::Split(n.Text, "\n")).texts, "\n");
  return recall::Doc{.Source = "agent_memory",
                     .ID = std::string(base::TrimPrefix(n.ID, "memory:")),
                     .Title = std::move(title),
                     .Ref = n.Path,
                     .Text = std::move(text),
                     .At = n.At};
}

std::string TitleOfEntry(const memory::Entry& e) {
  std::string title = base::FormatLocal(base::Time::FromUnix(e.At), "2006-01-02") + " · ";
  if (e.Text.size() > kTitleBytes) {
    title += base::TruncateBytes(e.Text, kTitleBytes);
    title += "…";
  } else {
    title += e.Text;
  }
  return title;
}

std::string TitleOf(const media::Index& x) {
  std::string title = base::Base(x.Meta.Path);
  if (x.Meta.Duration > 0) title += " · " + media::Stamp(x.Meta.Duration);
  return title;
}

std::shared_ptr<recall::Source> NewAgentMemory(std::string home) {
  return std::make_shared<AgentMemory>(std::move(home));
}

std::shared_ptr<recall::Source> NewMedia(std::vector<std::string> dirs) {
  return std::make_shared<Media>(std::move(dirs));
}

std::shared_ptr<recall::Source> NewMemory(std::shared_ptr<memory::Store> store, int limit) {
  return std::make_shared<Memory>(std::move(store), limit);
}

std::shared_ptr<recall::Source> NewCloud(std::string base, std::string token) {
  if (base::HasSuffix(base, "/")) base.pop_back();
  return std::make_shared<Cloud>(std::move(base), std::move(token));
}

}  // namespace qvl::memsources
