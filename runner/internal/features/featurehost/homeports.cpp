/*
 * Builds the ports through which features reach what a runner keeps on its own machine: the
 * graphics hardware, the journal, stored chats, the Claude slices and experiments. Each port works
 * through functions or stores handed to it, and the makers near the end put in the machine's real
 * ones where a function is left empty. FillHomePorts runs over the Options before the features are
 * made and sets only the ports that nobody gave. The experiments port is not among those it fills;
 * newExperimentsPort makes it from a set of operations. Failures mostly travel back as results,
 * while journal writes are dropped quietly.
 */
#include "runner/internal/features/featurehost/homeports.hpp"

#include <cmath>
#include <mutex>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/log.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/foundation/journal/store.hpp"
#include "runner/internal/models/localai/hardware.hpp"
#include "runner/internal/qorchats/qorchats.hpp"

namespace qvl::featurehost {

namespace {

using base::Json;

// ---- image generation ----

class ImagegenPortImpl final : public ImageGenPort {
 public:
  ImagegenPortImpl(std::optional<Context> life, std::function<AccelReading()> probe,
                   std::function<Result<std::string>()> journal_path)
      : life_(std::move(life)), probe_(std::move(probe)), journal_path_(std::move(journal_path)) {}

  std::optional<Context> Lifetime() override { return life_; }

  GPUInfo GPU() override {
    // The probe runs programs and reads the system once; every call sees
    // its one answer, and calls during the first probe wait for it.
    std::call_once(once_, [this] {
      // If the probe throws, call_once does not count the run as done, so the next call probes
      // again.
      const AccelReading a = probe_();
      // "none" is turned into an empty Kind, which is how GPUInfo says there is no accelerator.
      // The name is kept and the memory is 0.
      if (a.Kind == "none") {
        gpu_ = GPUInfo{.Kind = "", .Name = a.Name, .MemoryMiB = 0};
      } else {
        // Rounded to the nearest whole MiB instead of cut: 7.5 becomes 7680, and 23.99 gives
        // 24565.76 and so 24566.
        gpu_ = GPUInfo{.Kind = a.Kind, .Name = a.Name, .MemoryMiB = std::llround(a.MemoryGb * 1024)};
      }
    });
    return gpu_;
  }

  // Journaling is best effort. Without a path or a store the event is dropped, and a failed append
  // is ignored, so the caller's work never fails over it. The path is asked for and the store
  // opened on every call.
  void Journal(std::string_view title, std::string_view body) override {
    auto path = journal_path_();
    if (!path) return;
    auto store = journal::Open(*path);
    if (!store) return;
    journal::Event ev;
    // The random part keeps events apart that are written within the same second.
    ev.ID = "image-gen-" + base::RandomHex(6);
    ev.At = base::FormatRFC3339(base::Time::Now().Local());
    ev.Source = "image-gen";
    ev.Kind = "task";
    ev.Title = std::string(title);
    ev.Body = std::string(body);
    (void)store->Append(ev);
  }

 private:
  std::optional<Context> life_;
  std::function<AccelReading()> probe_;
  std::function<Result<std::string>()> journal_path_;
  std::once_flag once_;
  GPUInfo gpu_;
};

// ---- tuning ----

class TunePortImpl final : public TunePort {
 public:
  TunePortImpl(std::shared_ptr<ChatShelf> shelf, std::function<std::string()> profile)
      : shelf_(std::move(shelf)), profile_(std::move(profile)) {}

  Result<std::vector<TuneChat>> Chats() override {
    // Checked first and on every call, so on a work machine the shelf is not touched at all, and a
    // changed profile takes effect without a new port.
    if (profile_() == profile::kWork) return Fail(Error(std::string(kWorkMachineChats)));
    if (!shelf_) return Fail(Error(std::string(kNoChatShelf)));
    auto dir = shelf_->DefaultDir();
    if (!dir) return Fail(dir.error());
    auto ids = shelf_->List(*dir);
    if (!ids) return Fail(ids.error());
    std::vector<TuneChat> out;
    for (const std::string& id : *ids) {
      auto chat = shelf_->Get(*dir, id);
      if (!chat) continue;  // one unreadable chat leaves only itself out
      for (TuneMessage& m : chat->Messages) {
        // Only names of local models are passed on: "local/x" stays and any other name becomes
        // empty. The message itself is kept either way.
        if (!m.Model.starts_with("local/")) m.Model.clear();
      }
      out.push_back(std::move(*chat));
    }
    return out;
  }

  // The second value tells whether masking changed the text.
  std::pair<std::string, bool> Mask(std::string_view text) override {
    auto m = secretmask::Mask(text);
    return {std::move(m.text), m.changed};
  }

 private:
  std::shared_ptr<ChatShelf> shelf_;
  std::function<std::string()> profile_;
};

// The stored assistant chats, as the tuning port reads them.
class StoredChatShelf final : public ChatShelf {
 public:
  Result<std::string> DefaultDir() override { return qorchats::DefaultDir(); }
  Result<std::vector<std::string>> List(const std::string& dir) override {
    // A store is made from the folder for each call, so the shelf holds no state of its own.
    auto list = qorchats::Store{.Dir = dir, .Clock = nullptr}.List();
    if (!list) return Fail(list.error());
    std::vector<std::string> ids;
    ids.reserve(list->size());
    for (const auto& s : *list) ids.push_back(s.ID);
    return ids;
  }
  Result<TuneChat> Get(const std::string& dir, const std::string& id) override {
    auto chat = qorchats::Store{.Dir = dir, .Clock = nullptr}.Get(id);
    if (!chat) return Fail(chat.error());
    TuneChat out{.ID = chat->ID, .Project = chat->Project, .Messages = {}};
    out.Messages.reserve(chat->Messages.size());
    for (auto& m : chat->Messages) {
      // The strings can be moved because the chat read here is a local that is thrown away
      // afterwards.
      out.Messages.push_back(
          TuneMessage{.Role = std::move(m.Role), .Text = std::move(m.Text), .Service = m.Service, .Model = std::move(m.Model)});
    }
    return out;
  }
};

// ---- Claude slices ----

Error invalidShares(std::string_view text) {
  // Carries ErrInvalidShares as its cause, so callers can test for it with Is while the message
  // adds the detail after a colon.
  return Error(std::string(ErrInvalidShares.message) + ": " + std::string(text), ErrInvalidShares);
}

class SlicesPortImpl final : public SlicesPort {
 public:
  SlicesPortImpl(std::string home, std::shared_ptr<SlicesStore> store, base::Logger log)
      : home_(std::move(home)), store_(std::move(store)), log_(std::move(log)) {}

  Result<Json> Report() override {
    if (!store_) return Fail(Error("the Claude slices are not kept by this runner"));
    auto cfg = store_->Load(home_);
    if (!cfg) {
      log_.Warn("claude slices: " + cfg.error().Message());
      return Fail(cfg.error());
    }
    // Refresh works from the shares just loaded, so they may be moved into the reply only after it
    // has returned.
    auto report = store_->Refresh(home_, *cfg, base::Time::Now());
    if (!report) {
      log_.Warn("claude slices: " + report.error().Message());
      return Fail(report.error());
    }
    return Json::object({{"report", std::move(*report)}, {"shares", std::move(*cfg)}});
  }

  Result<> Save(std::string_view body) override {
    auto cfg = base::Unmarshal(body);
    const Json* slices = cfg && cfg->is_object() ? cfg->find("slices") : nullptr;
    const Json* reserve = cfg && cfg->is_object() ? cfg->find("reservePct") : nullptr;
    // A missing or null field is accepted, a field of the wrong type is not: {"slices":null} fits,
    // {"slices":{}} does not. Both pointers point into cfg, which therefore has to outlive the
    // save.
    const bool fits = cfg && cfg->is_object() && (slices == nullptr || slices->is_null() || slices->is_array()) &&
                      (reserve == nullptr || reserve->is_null() || reserve->is_number());
    // Comes before the check for a store, so a malformed body gets the same answer on a runner
    // that keeps no slices.
    if (!fits) return Fail(invalidShares(kSharesNotJSON));
    if (!store_) return Fail(Error("the Claude slices are not kept by this runner"));
    // The store always gets both values. A body of {} is passed on as an empty list and a reserve
    // of 0.
    auto saved = store_->Save(home_, slices != nullptr && !slices->is_null() ? *slices : Json::array(),
                              reserve != nullptr && !reserve->is_null() ? reserve->as_double() : 0.0);
    if (saved) return Ok();
    // The store has its own error for bad shares, which is translated so that callers match a
    // single one. It is the sender's mistake and is not logged, unlike the failures below.
    if (Is(saved.error(), store_->ErrShares())) {
      std::string_view rest = saved.error().Message();
      const std::string prefix = std::string(ErrInvalidShares.message) + ": ";
      // The prefix is added again by invalidShares, so it is taken off first to keep it from
      // appearing twice.
      if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
      return Fail(invalidShares(rest));
    }
    log_.Warn("claude slices: save: " + saved.error().Message());
    return saved;
  }

 private:
  std::string home_;
  std::shared_ptr<SlicesStore> store_;
  base::Logger log_;
};

// ---- experiments ----

class ExperimentsAdapter final : public ExperimentsPort {
 public:
  explicit ExperimentsAdapter(std::shared_ptr<ExperimentsOps> ops) : ops_(std::move(ops)) {}

  Result<Created> Create(const Context& ctx, std::string_view parent, std::string_view name,
                         const std::map<std::string, std::string>& files) override {
    auto made = ops_->Create(ctx, parent, name, files);
    if (!made) return Fail(made.error());
    // The operations answer with a plain list whose positions carry the meaning. A list that is
    // too short gives empty fields instead of a read past its end.
    auto at = [&](size_t i) { return i < made->size() ? (*made)[i] : std::string(); };
    return Created{.ID = at(0), .Path = at(1), .Branch = at(2), .Commit = at(3)};
  }

  Result<Verdict> Gate(const Effect& e) override {
    auto got = ops_->Gate(e.Action, e.Target, e.Project, e.Risk, e.Session);
    if (!got) return Fail(got.error());
    const auto& texts = got->first;
    auto at = [&](size_t i) { return i < texts.size() ? texts[i] : std::string(); };
    Verdict v{.Outcome = at(0), .Rule = at(1), .Reason = at(2), .Ask = std::nullopt};
    // Only a non-empty fourth text makes the verdict a question. With three texts Ask stays unset,
    // and the expiry in got->second is not used.
    if (!at(3).empty()) v.Ask = featurehost::Ask{.ID = at(3), .Question = at(4), .ExpiresAt = got->second};
    return v;
  }

  Result<Json> RunStart(const std::string& folder, std::string_view name, std::string_view cmd,
                        const std::map<std::string, std::string>& env, bool unbounded) override {
    return ops_->RunStart(folder, name, cmd, env, unbounded);
  }
  Result<> RunCancel(std::string_view id) override { return ops_->RunCancel(id); }
  void WriteErr(net::ResponseWriter& w, const Error& err) override { ops_->WriteErr(w, err); }
  std::pair<std::string, bool> RunFollow(const Context& ctx, std::string_view id, const Lines& on_lines) override {
    return ops_->RunFollow(ctx, id, on_lines);
  }

 private:
  std::shared_ptr<ExperimentsOps> ops_;
};

AccelReading machineAccel() {
  const localai::Hardware hw = localai::MachineHardware();
  return AccelReading{.Kind = hw.Accel.Kind, .Name = hw.Accel.Name, .MemoryGb = hw.Accel.MemoryGb};
}

}  // namespace

std::shared_ptr<ImageGenPort> newImagegenPort(std::optional<Context> lifetime, std::function<AccelReading()> probe,
                                              std::function<Result<std::string>()> journal_path) {
  // An empty function counts as not given, so tests can pass their own probe and path while the
  // runner passes neither.
  if (!probe) probe = machineAccel;
  if (!journal_path) journal_path = [] { return journal::DefaultPath(); };
  return std::make_shared<ImagegenPortImpl>(std::move(lifetime), std::move(probe), std::move(journal_path));
}

std::shared_ptr<TunePort> newTunePort(std::shared_ptr<ChatShelf> shelf, std::function<std::string()> profile) {
  if (!profile) profile = [] { return profile::Load(); };
  return std::make_shared<TunePortImpl>(std::move(shelf), std::move(profile));
}

std::shared_ptr<SlicesPort> newSlicesPort(std::optional<Context> lifetime, std::shared_ptr<SlicesStore> store,
                                          runnerkit::Machine* machine) {
  auto home = base::UserHomeDir();
  const std::string dir = home ? *home : std::string();
  base::Logger log = machine != nullptr ? machine->Log("featurehost") : base::Logger();
  // The background task starts only with a lifetime, a store, a home folder and a machine. Without
  // them the port is still built and answers calls, but nothing here keeps the slices up to date
  // between them.
  if (lifetime && store && !dir.empty() && machine != nullptr) {
    // The task holds its own copies of the store, folder and logger, so it does not depend on the
    // port staying alive. The store is copied here before it is moved into the port below.
    machine->Go(*lifetime, "claude-slices", [store, dir, log](const Context& ctx) -> Result<> {
      store->Keep(ctx, dir, std::chrono::seconds(60), [log](std::string_view line) { log.Info(line); });
      return Ok();
    });
  }
  return std::make_shared<SlicesPortImpl>(dir, std::move(store), std::move(log));
}

std::shared_ptr<ChatShelf> newStoredChatShelf() { return std::make_shared<StoredChatShelf>(); }

std::shared_ptr<ExperimentsPort> newExperimentsPort(std::shared_ptr<ExperimentsOps> ops) {
  // A null result leaves the port absent, whereas an adapter without operations would dereference
  // null on its first call.
  if (!ops) return nullptr;
  return std::make_shared<ExperimentsAdapter>(std::move(ops));
}

void FillHomePorts(Options& opts, runnerkit::Machine& machine) {
  // The check goes by name, so a port the wiring has set is never replaced. The same holds for the
  // two below.
  if (!opts.Ports.Has(kImageGenPort.Name)) opts.Ports.Set(kImageGenPort, newImagegenPort(opts.Lifetime));
  if (!opts.Ports.Has(kTunePort.Name)) {
    // A shelf given through the options comes before the stored chats, so the chats can be swapped
    // without replacing the whole tuning port.
    std::shared_ptr<ChatShelf> shelf = opts.Ports.Get(kChatShelfPort);
    if (!shelf) shelf = newStoredChatShelf();
    opts.Ports.Set(kTunePort, newTunePort(std::move(shelf)));
  }
  if (!opts.Ports.Has(kSlicesPort.Name)) {
    // The slices port is set even when no store was given; Report then says that this runner does
    // not keep the slices. The machine is used only while the port is built and is not held by it.
    opts.Ports.Set(kSlicesPort, newSlicesPort(opts.Lifetime, opts.Ports.Get(kSlicesStorePort), &machine));
  }
}

}  // namespace qvl::featurehost
