// The single-instance guard on Windows: the lock file as on Linux, the
// raise request over a named pipe (os/local_pipe.hpp).
#include "shell/instance.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"

namespace tavrel::shell {
namespace {

std::string pipeName(const std::string& dataDir) { return "tavrel-instance-" + InstanceKey(dataDir); }

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& folder, const std::string& dataDir) {
  // The folder lies in the user's profile, whose access list admits the
  // user (and the system) only.
  if (auto r = fs::mkdirAll(folder, 0700); !r) return Fail(errors::Wrapf(r.error(), "shell: instance folder: %w"));
  auto lock = TRY(FileLock::TryAcquire(fs::join(folder, "instance-" + InstanceKey(dataDir)) + ".lock", 0600));

  std::unique_ptr<SingleInstance> inst(new SingleInstance());
  inst->lock_ = std::move(lock);
  inst->pipe_ = os::LocalPipeServer::Listen(pipeName(dataDir));
  if (!inst->pipe_) {
    // The lock alone still keeps a second program out; it only cannot be
    // asked to show its window.
    log::Warn("shell: instance pipe unavailable", {{"name", pipeName(dataDir)}, {"err", std::string(std::strerror(errno))}});
    return inst;
  }
  inst->thread_ = std::thread([p = inst.get()] { p->serve(); });
  return inst;
}

SingleInstance::~SingleInstance() {
  if (pipe_) pipe_->Stop();
  if (thread_.joinable()) thread_.join();
}

void SingleInstance::serve() {
  pipe_->Serve([this](const std::string& line) { return line == "raise" ? answerRaise() : std::string(); }, 1000);
}

void SingleInstance::answer(int) {}

bool AskToRaise(const std::string&, const std::string& dataDir, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::string reply;
    if (os::AskLocalPipe(pipeName(dataDir), "raise\n", &reply, 3000) == 0) return reply == "raised";
    // The holder may still be starting: its pipe comes right after its lock.
    if (errno != ENOENT || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace tavrel::shell
