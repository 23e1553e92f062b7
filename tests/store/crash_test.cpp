// Kills a committing child process at random moments and checks that the
// folder always loads as exactly one committed revision. The child is
// started and killed through the platform room: SIGKILL on POSIX,
// TerminateProcess on Windows, neither of which lets it finish a write.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "fixture.hpp"
#include "os/process.hpp"
#include "store/persist.hpp"

namespace tavrel::store {
namespace {

using namespace testing;

class Crash : public TempDirTest {};

// Writer temporaries (".NAME.tmp-XXXXXX") in `dir`.
int temporaries(const std::string& dir) {
  int n = 0;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) ++n;
  }
  return n;
}

// The crash child committing to `folder`, started and seen committing.
struct Committer {
  os::PipedChild child;
  bool start(const std::string& folder) {
    os::StartStep step = os::StartStep::kNone;
    if (os::StartPiped({STORE_CRASH_CHILD, folder}, "", &child, &step) != 0) return false;
    // The child's first byte: it has made a commit (30 s for a slow machine).
    const os::Handle out[] = {child.out};
    bool ready[1] = {false};
    return os::WaitReadable(out, 30000, ready) == 1 && ready[0];
  }
  // Kills the child at once and reaps it; how it ended.
  os::ExitStatus kill() {
    os::ExitStatus st;
    if (child.pid <= 0) return st;
    os::KillProcess(child.pid);
    os::Reap(child.pid, &st);
    child.pid = -1;
    os::CloseHandle(child.out);
    os::CloseHandle(child.err);
    return st;
  }
  ~Committer() { kill(); }
};

// A project open in another process is refused with who has it; once that
// process is killed the folder opens at once, without its leftovers.
TEST_F(Crash, ProjectOpenInAnotherProcessIsRefusedUntilItDies) {
  const std::string folder = path("proj");
  {
    model::StateSnapshot snap;
    snap.HasProject = true;
    snap.Project = model::DefaultProject(folder);
    snap.Workflow = model::IdleWorkflow();
    ASSERT_TRUE(writeSnapshot(folder, snap));
  }
  Committer child;
  ASSERT_TRUE(child.start(folder)) << "child made no commit within 30 s";
  auto s = ProjectStore::New(deps(nullptr, path("config")));
  auto refused = s->LoadProject(Context(), folder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind(fmt::format("store: the project is open in another program (pid {} on ", child.child.pid), 0), 0u)
      << refused.error().message();
  EXPECT_FALSE(s->GetProject(Context()).has_value());

  child.kill();
  ASSERT_TRUE(s->LoadProject(Context(), folder)) << "a killed holder's lock is gone";
  EXPECT_EQ(temporaries(folder), 0);
  EXPECT_TRUE(s->GetProject(Context()).has_value());
}

// The newest revision <= r that stored into the component with `phase`.
uint64_t latest(uint64_t r, uint64_t phase) { return r - ((r + 3 - phase) % 3); }

TEST_F(Crash, KillDuringCommitsNeverMixesRevisions) {
  const std::string folder = path("proj");
  // Seed: revision 8, each component holding latest(8, phase).
  {
    model::StateSnapshot snap;
    snap.HasProject = true;
    snap.Project = model::DefaultProject(folder);
    snap.Project.Name = "6";
    snap.Script.Segments = {{"cue-0-x", 0, 1000, "7"}};
    model::Clip c;
    c.EndMs = 8;
    c.Status = "pending";
    snap.Clips = {c};
    snap.Workflow = model::IdleWorkflow();
    snap.Workflow.Revision = 8;
    ASSERT_TRUE(writeSnapshot(folder, snap));
  }

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delayUs(500, 30000);
  uint64_t previous = 8;
  int journalRounds = 0, leftoverRounds = 0;
  const int rounds = 60;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    Committer child;
    // Wait for the first commit however slow the machine is, then kill at
    // a random moment of the commit loop.
    const bool committing = child.start(folder);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    const os::ExitStatus status = child.kill();
    ASSERT_TRUE(status.signaled) << "child exited on its own with status " << status.code;
    ASSERT_TRUE(committing) << "child made no commit within 30 s";

    if (stdfs::exists(dir_ / "proj" / ".commit.json")) ++journalRounds;
    if (temporaries(folder) > 0) ++leftoverRounds;
    auto s = ProjectStore::New(deps(nullptr, path("proj/config")));
    ASSERT_TRUE(s->LoadProject(Context(), folder));
    EXPECT_FALSE(stdfs::exists(dir_ / "proj" / ".commit.json"));
    EXPECT_EQ(temporaries(folder), 0) << "the load removes what the killed writer left";
    auto snap = s->GetSnapshot(Context()).value();
    const uint64_t r = snap.Workflow.Revision;
    ASSERT_GE(r, previous);
    ASSERT_EQ(snap.Script.Segments.size(), 1u);
    ASSERT_EQ(snap.Clips.size(), 1u);
    EXPECT_EQ(snap.Project.Name, std::to_string(latest(r, 0)));
    EXPECT_EQ(snap.Script.Segments[0].Text, std::to_string(latest(r, 1)));
    EXPECT_EQ(uint64_t(snap.Clips[0].EndMs), latest(r, 2));
    previous = r;
  }
  RecordProperty("journal_rounds", journalRounds);
  RecordProperty("leftover_rounds", leftoverRounds);
  RecordProperty("final_revision", int(previous));
  // The kills must have hit the commit window, or the test shows nothing.
  EXPECT_GT(journalRounds, 0);
  EXPECT_GE(previous, 8u + rounds);  // at least one commit per round
}

}  // namespace
}  // namespace tavrel::store
