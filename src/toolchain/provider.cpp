// The provider: the active pair and the guard around every media operation.
#include <cerrno>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "toolchain/internal.hpp"
#include "toolchain/toolchain.hpp"

namespace tavrel::toolchain {

std::shared_ptr<Provider> NewProvider() { return std::make_shared<Provider>(); }

std::shared_ptr<const media::MP4> Provider::loadTool() const {
  std::lock_guard lock(toolMu_);
  return tool_;
}

void Provider::storeTool(std::shared_ptr<const media::MP4> t) {
  std::lock_guard lock(toolMu_);
  tool_ = std::move(t);
}

void Provider::Activate(media::MP4 pair, model::ToolchainStatus status) {
  // The pair goes in before the status: a reader may briefly see the new
  // pair with the old status, never a status that promises a missing pair.
  storeTool(std::make_shared<const media::MP4>(std::move(pair)));
  std::unique_lock lock(mu_);
  status_ = std::move(status);
}

model::ToolchainStatus Provider::Status() const {
  std::shared_lock lock(mu_);
  return status_;
}

Result<media::MP4> Provider::Acquire() const {
  auto pair = loadTool();
  if (!pair) return Fail(ErrInstallRequired);
  return *pair;
}

void Provider::SetOnInvalidate(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(hookMu_);
  onInvalidate_ = std::move(fn);
}

void Provider::Invalidate(const std::string& reason, bool notify) {
  storeTool(nullptr);
  {
    std::unique_lock lock(mu_);
    status_ = model::ToolchainStatus{};
    status_.Reason = reason;
  }
  if (!notify) return;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(hookMu_);
    hook = onInvalidate_;
  }
  if (hook) hook(reason);
}

namespace {

// The tool's own file could not be executed (missing, denied, not an
// executable), as its RunError carries it. Any other missing file or denied
// permission — an input, an output folder, the working folder — is the
// operation's failure and leaves the pair alone.
bool toolUnusable(const Error& err) { return process::CannotExecute(err); }

}  // namespace

std::optional<Error> Provider::check(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  const model::ToolchainStatus st = Status();
  // Links are followed: a tool found on the search path is often a link
  // (alternatives, Homebrew, Nix), and what must be there is its target.
  if (st.Ready && (!regularTarget(st.FFmpegPath) || !regularTarget(st.FFprobePath))) {
    Invalidate("not found");
    return ErrInstallRequired;
  }
  if (toolUnusable(*err)) {
    Invalidate(err->message());
    return errors::Wrapf(ErrInstallRequired, "%w: {}", err->message());
  }
  return err;
}

template <class T>
Result<T> Provider::forward(const std::function<Result<T>(const media::MP4&)>& op) {
  auto pair = loadTool();
  if (!pair) return Fail(ErrInstallRequired);
  Result<T> r = op(*pair);
  if (r) return r;
  return Fail(*check(r.error()));
}

Result<model::MediaInfo> Provider::Probe(const Context& ctx, const std::string& path) {
  return forward<model::MediaInfo>([&](const media::MP4& m) { return m.Probe(ctx, path); });
}

Result<void> Provider::ExtractAudio(const Context& ctx, const std::string& src, const std::string& out,
                                    int64_t maxMs) {
  return forward<void>([&](const media::MP4& m) { return m.ExtractAudio(ctx, src, out, maxMs); });
}

Result<std::string> Provider::GrabFrame(const Context& ctx, const std::string& path, int64_t ms) {
  return forward<std::string>([&](const media::MP4& m) { return m.GrabFrame(ctx, path, ms); });
}

Result<std::string> Provider::CutAndRender(const Context& ctx, media::CutRenderSpec spec,
                                           const media::ProgressFunc& onProgress) {
  return forward<std::string>([&](const media::MP4& m) { return m.CutAndRender(ctx, spec, onProgress); });
}

Result<std::string> Provider::RenderFrame(const Context& ctx, media::CutRenderSpec spec, int64_t ms) {
  return forward<std::string>([&](const media::MP4& m) { return m.RenderFrame(ctx, spec, ms); });
}

}  // namespace tavrel::toolchain
