#include "features/image-gen/runner/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/base/crypto.hpp"
#include "platform/base/text.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::features::image_gen {

using contract::ImageGenError;
using contract::ImageGenEvent;
using contract::ImageGenJob;
using contract::ImageGenRequest;
using contract::ImageGenResult;

struct Service::JobRec {
  ImageGenJob view{};
  Ask ask{};
  std::shared_ptr<Provider> provider{};
  Context ctx = Context::Background();
  std::function<void()> cancel{};
  std::vector<ImageGenEvent> events{};
  std::vector<std::shared_ptr<Chan<ImageGenEvent>>> subs{};
};

namespace {

bool final(std::string_view state) { return state == "done" || state == "failed" || state == "cancelled"; }

ImageGenError err(std::string code, std::string message) {
  return ImageGenError{.Code = std::move(code), .Message = std::move(message)};
}

}  // namespace

Normalized Normalize(const ImageGenRequest& req) {
  Normalized n;
  n.view = req;
  n.view.Prompt = base::TrimSpace(req.Prompt);
  auto refuse = [&](std::string why) {
    n.refusal = std::move(why);
    return n;
  };
  if (n.view.Prompt.empty()) return refuse("the prompt is empty");
  if (base::RuneCount(n.view.Prompt) > kMaxPromptRunes) {
    return refuse(fmt::format("the prompt is longer than {} characters", kMaxPromptRunes));
  }
  n.ask = Ask{.Prompt = n.view.Prompt,
              .NegativePrompt = "",
              .Width = kDefaultSide,
              .Height = kDefaultSide,
              .Seed = req.Seed,
              .Cfg = req.Cfg,
              .Tau = req.Tau};
  if (req.NegativePrompt) {
    if (base::RuneCount(*req.NegativePrompt) > kMaxPromptRunes) {
      return refuse(fmt::format("the negative prompt is longer than {} characters", kMaxPromptRunes));
    }
    n.ask.NegativePrompt = base::TrimSpace(*req.NegativePrompt);
  }
  if (req.Width) n.ask.Width = *req.Width;
  if (req.Height) n.ask.Height = *req.Height;
  for (int64_t side : {n.ask.Width, n.ask.Height}) {
    if (side < kMinSide || side > kMaxSide) return refuse(fmt::format("a side of {} is out of range (64 to 4096)", side));
  }
  n.view.Width = n.ask.Width;
  n.view.Height = n.ask.Height;
  return n;
}

std::shared_ptr<Service> Service::New(std::shared_ptr<Store> store, JournalFunc journal,
                                      std::vector<std::shared_ptr<Provider>> providers) {
  return std::shared_ptr<Service>(new Service(std::move(store), std::move(journal), std::move(providers)));
}

Service::Service(std::shared_ptr<Store> store, JournalFunc journal, std::vector<std::shared_ptr<Provider>> providers)
    : providers_(std::move(providers)),
      store_(std::move(store)),
      journal_(std::move(journal)),
      clock_([] { return base::Time::Now(); }),
      starter_([](const Context& ctx, std::string name, TaskFunc task) {
        safego::Go(ctx, std::move(name), std::move(task));
      }) {}

Service::~Service() { line_.Close(); }

void Service::SetStarter(Starter starter) {
  std::lock_guard lock(mu_);
  starter_ = std::move(starter);
}

void Service::SetClock(std::function<base::Time()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

std::string Service::now() const { return base::FormatRFC3339(clock_().Local()); }

contract::ImageGenStatus Service::Status() {
  contract::ImageGenStatus st{.Port = std::string(kPortName), .Available = false, .Providers = {}, .Queued = 0};
  for (const auto& p : providers_) {
    st.Providers.push_back(p->Info());
    st.Available = st.Available || st.Providers.back().Ready;
  }
  std::lock_guard lock(mu_);
  for (const auto& [id, j] : jobs_) {
    if (j->view.State == "queued" || j->view.State == "running") ++st.Queued;
  }
  return st;
}

Result<> Service::Prepare(const Context& ctx, std::string_view provider_id) {
  for (const auto& p : providers_) {
    if (p->Info().ID == provider_id) return p->Prepare(ctx);
  }
  return Failf("no provider {}", base::Quote(provider_id));
}

std::string Service::whyNoProvider() const {
  if (providers_.empty()) return "no image provider is registered on this machine";
  std::vector<std::string> items;
  for (const auto& p : providers_) {
    const auto info = p->Info();
    items.push_back(info.ID + ": " + (info.Unready && !info.Unready->empty() ? *info.Unready : "not ready"));
  }
  return "no image provider is ready on this machine (" + base::Join(items, "; ") + ")";
}

ImageGenJob Service::Submit(const ImageGenRequest& req) {
  std::lock_guard lock(mu_);
  auto j = std::make_shared<JobRec>();
  j->view.CreatedAt = now();
  Normalized n = Normalize(req);
  j->view.ID = "img-" + base::RandomHex(8);
  j->view.State = "queued";
  j->view.Request = n.view;
  j->ask = n.ask;
  jobs_[j->view.ID] = j;
  order_.push_back(j->view.ID);
  while (order_.size() > kHistory) {
    auto it = jobs_.find(order_.front());
    if (it != jobs_.end() && !final(it->second->view.State)) break;
    if (it != jobs_.end()) jobs_.erase(it);
    order_.erase(order_.begin());
  }
  if (n.refusal) {
    finish(*j, "failed", std::nullopt, err("bad_request", *n.refusal));
    return j->view;
  }
  for (const auto& p : providers_) {
    if (p->Info().Ready) {
      j->provider = p;
      break;
    }
  }
  if (!j->provider) {
    finish(*j, "failed", std::nullopt, err("no_provider", whyNoProvider()));
    return j->view;
  }
  std::tie(j->ctx, j->cancel) = WithCancel(Context::Background());
  size_t queued = 0;
  for (const auto& [id, other] : jobs_) queued += other->view.State == "queued" ? 1 : 0;
  if (queued > kMaxQueued || !line_.TrySend(j)) {
    j->cancel();
    finish(*j, "failed", std::nullopt, err("queue_full", fmt::format("{} pictures already wait", kMaxQueued)));
    return j->view;
  }
  emit(*j, "queued", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  if (!started_) {
    started_ = true;
    std::weak_ptr<Service> self = weak_from_this();
    starter_(Context::Background(), "image-gen worker", [self](const Context& ctx) -> Result<> {
      auto svc = self.lock();
      if (!svc) return Ok();
      return svc->Work(ctx);
    });
  }
  return j->view;
}

Result<> Service::Work(const Context& ctx) {
  while (true) {
    auto [end, j] = line_.Recv(ctx);
    if (end != RecvEnd::kValue) return Ok();
    make(*j);
  }
}

void Service::CloseLine() { line_.Close(); }

void Service::make(const std::shared_ptr<JobRec>& j) {
  {
    std::lock_guard lock(mu_);
    if (j->view.State != "queued") return;
    j->view.State = "running";
    j->view.StartedAt = now();
    emit(*j, "started", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  }
  std::function<base::Time()> clock;
  {
    std::lock_guard lock(mu_);
    clock = clock_;
  }
  const base::Time t0 = clock();
  const contract::ImageGenProvider info = j->provider->Info();
  auto progress = [this, j](int64_t scale, int64_t scales) {
    std::lock_guard lock(mu_);
    if (j->view.State != "running") return;
    j->view.Scale = scale;
    j->view.Scales = scales;
    emit(*j, "scale", scale, scales, std::nullopt, std::nullopt);
  };
  Result<Picture> pic = j->provider->Generate(j->ctx, j->ask, progress);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock().Sub(t0)).count();
  std::optional<Error> failure;
  contract::ImageGenAsset card;
  if (pic && pic->PNG.empty()) failure = Error("the provider answered no picture");
  if (!pic) failure = pic.error();
  if (!failure) {
    card.CreatedAt = now();
    card.Prompt = j->ask.Prompt;
    card.NegativePrompt = j->ask.NegativePrompt;
    card.Result = ImageGenResult{.AssetRef = "",
                                 .Width = pic->Width,
                                 .Height = pic->Height,
                                 .Seed = pic->Seed,
                                 .ProviderID = info.ID,
                                 .ModelID = info.ModelID,
                                 .DurationMs = ms};
    if (auto saved = store_->Save(pic->PNG, card); !saved) failure = saved.error();
  }
  std::lock_guard lock(mu_);
  if (j->view.State != "running") return;
  if (!failure) {
    finish(*j, "done", card.Result, std::nullopt);
    note(*j);
  } else if (Is(*failure, ErrCanceled) || (j->ctx.Done() && Is(*failure, ErrCanceled))) {
    finish(*j, "cancelled", std::nullopt, err("cancelled", "cancelled"));
  } else if (Is(*failure, ErrAsk)) {
    finish(*j, "failed", std::nullopt, err("bad_request", failure->Message()));
  } else {
    finish(*j, "failed", std::nullopt, err("provider_failed", failure->Message()));
  }
}

void Service::emit(JobRec& j, std::string_view kind, std::optional<int64_t> scale, std::optional<int64_t> scales,
                   const std::optional<ImageGenResult>& result, const std::optional<ImageGenError>& error) {
  ImageGenEvent ev{.Seq = static_cast<int64_t>(j.events.size()) + 1,
                   .JobID = j.view.ID,
                   .Kind = std::string(kind),
                   .At = now(),
                   .Scale = scale,
                   .Scales = scales,
                   .PreviewRef = std::nullopt,
                   .Result = result,
                   .Error = error};
  j.events.push_back(ev);
  for (const auto& sub : j.subs) (void)sub->TrySend(ev);
}

void Service::finish(JobRec& j, std::string_view state, std::optional<ImageGenResult> result,
                     std::optional<ImageGenError> error) {
  j.view.State = std::string(state);
  j.view.FinishedAt = now();
  j.view.Result = result;
  j.view.Error = error;
  const std::string_view kind = state == "done" ? "finished" : state;
  emit(j, kind, std::nullopt, std::nullopt, result, error);
  for (const auto& sub : j.subs) sub->Close();
  j.subs.clear();
}

void Service::note(const JobRec& j) {
  if (!journal_ || !j.view.Result) return;
  const std::string& prompt = j.ask.Prompt;
  // The title leaves the machine with the journal's mirror: masked whole,
  // before the cut could leave a token's head too short for the mask.
  const std::string masked = secretmask::Mask(prompt).text;
  std::string title = "Picture made: ";
  if (base::RuneCount(masked) > 80) {
    title += std::string(base::TruncateRunes(masked, 80)) + "...";
  } else {
    title += masked;
  }
  const ImageGenResult& r = *j.view.Result;
  const std::string body =
      fmt::format("port {}, asked by {}\nprompt: {}\nprovider {}, model {}, {}x{}, seed {}, {} ms\nasset {}", kPortName,
                  j.view.Request.Actor ? *j.view.Request.Actor : "person", prompt, r.ProviderID, r.ModelID, r.Width,
                  r.Height, r.Seed, r.DurationMs, r.AssetRef);
  journal_(title, body);
}

std::optional<ImageGenJob> Service::Cancel(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  JobRec& j = *it->second;
  if (j.view.State == "queued" || j.view.State == "running") {
    if (j.cancel) j.cancel();
    finish(j, "cancelled", std::nullopt, err("cancelled", "cancelled"));
  }
  return j.view;
}

std::optional<ImageGenJob> Service::Job(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second->view;
}

std::vector<ImageGenJob> Service::Jobs() {
  std::lock_guard lock(mu_);
  std::vector<ImageGenJob> out;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    if (auto j = jobs_.find(*it); j != jobs_.end()) out.push_back(j->second->view);
  }
  return out;
}

Following Service::Follow(std::string_view id) {
  std::lock_guard lock(mu_);
  Following f;
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return f;
  std::shared_ptr<JobRec> j = it->second;
  f.Known = true;
  f.Events = j->events;
  f.Live = std::make_shared<Chan<ImageGenEvent>>(kFollowRoom);
  if (final(j->view.State)) {
    f.Live->Close();
    f.Stop = [] {};
    return f;
  }
  j->subs.push_back(f.Live);
  std::weak_ptr<Service> self = weak_from_this();
  f.Stop = [self, j, ch = f.Live] {
    auto svc = self.lock();
    if (!svc) return;
    std::lock_guard lock(svc->mu_);
    auto at = std::find(j->subs.begin(), j->subs.end(), ch);
    if (at != j->subs.end()) {
      j->subs.erase(at);
      ch->Close();
    }
  };
  return f;
}

void Service::Close() {
  for (const auto& p : providers_) (void)p->Close();
}

}  // namespace qvl::features::image_gen
