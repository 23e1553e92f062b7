// Kills a committing child process at random moments and checks that the
// folder always loads as exactly one committed revision.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "fixture.hpp"
#include "store/persist.hpp"

extern char** environ;

namespace tavrel::store {
namespace {

using namespace testing;

class Crash : public TempDirTest {};

// The newest revision <= r that stored into the component with `phase`.
uint64_t latest(uint64_t r, uint64_t phase) { return r - ((r + 3 - phase) % 3); }

TEST_F(Crash, SigkillDuringCommitsNeverMixesRevisions) {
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
  int journalRounds = 0;
  const int rounds = 60;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = 0;
    const char* argv[] = {STORE_CRASH_CHILD, folder.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, STORE_CRASH_CHILD, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited on its own with status " << WEXITSTATUS(status);

    if (stdfs::exists(dir_ / "proj" / ".commit.json")) ++journalRounds;
    auto s = ProjectStore::New(deps(nullptr, path("proj/config")));
    ASSERT_TRUE(s->LoadProject(Context(), folder));
    EXPECT_FALSE(stdfs::exists(dir_ / "proj" / ".commit.json"));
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
  RecordProperty("final_revision", int(previous));
  // The kills must have hit the commit window, or the test shows nothing.
  EXPECT_GT(journalRounds, 0);
  EXPECT_GT(previous, 8u + rounds);
}

}  // namespace
}  // namespace tavrel::store
