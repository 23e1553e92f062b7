#include "store/persist.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.hpp"
#include "fixture.hpp"

namespace tavrel::store {
namespace {

namespace stdfs = std::filesystem;

class Persist : public testing::TempDirTest {
 protected:
  // Names in `rel` that a writer leaves behind by mistake.
  std::vector<std::string> tempFiles(const std::string& rel = "") const {
    std::vector<std::string> out;
    // Walks all levels below `rel`; the default covers the whole temporary folder. The search is
    // for ".tmp-" anywhere in the name, so it finds a leftover whatever file it was meant for.
    for (const auto& e : stdfs::recursive_directory_iterator(dir_ / rel)) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }
};

TEST_F(Persist, WriteCreatesFolderChainAndLeavesNoTemp) {
  model::ProjectData p = model::DefaultProject(path("a/b/c"));
  ASSERT_TRUE(atomicWriteJSON(path("a/b/c/project.json"), p).has_value());
  EXPECT_EQ(get("a/b/c/project.json"), json::Marshal(p).value());
#ifndef _WIN32  // permission bits, where the platform has them
  struct stat st {};
  ASSERT_EQ(::stat(path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
#endif
  EXPECT_TRUE(tempFiles().empty());
  // A second write replaces the content.
  p.Name = "second";
  ASSERT_TRUE(atomicWriteJSON(path("a/b/c/project.json"), p).has_value());
  EXPECT_NE(get("a/b/c/project.json").find("second"), std::string::npos);
  EXPECT_TRUE(tempFiles().empty());
}

// Makes a write fail at three points: the final rename, the encoding and the creation of the
// parent folder. At each one the earlier content must survive and the temporary must be gone.
TEST_F(Persist, FailedWritesKeepOldContentAndLeaveNoTemp) {
  put("p/project.json", "old");
  // Rename onto a folder fails at the last step.
  stdfs::create_directories(dir_ / "p/clips.json");
  put("p/clips.json/keep", "inside");
  auto r = atomicWriteJSON(path("p/clips.json"), std::vector<model::Clip>{});
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 tests for a prefix. The system's own wording after "rename " is left
  // open.
  EXPECT_EQ(r.error().message().rfind("store: renaming into " + path("p/clips.json") + ": rename ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(get("p/clips.json/keep"), "inside");

  // The encoder fails.
  auto bad = atomicWriteJSONWith(path("p/project.json"), 1.0, [](double) { return json::Marshal(std::nan("")); });
  // JSON has no form for NaN, so the encoder refuses it before the target is touched.
  EXPECT_EQ(bad.error().message(), "store: marshaling project.json: json: unsupported value: NaN");
  auto empty = atomicWriteJSONWith(path("p/project.json"), 1, [](int) { return Result<std::string>(""); });
  // An encoder that succeeds with no text counts as a failure too; otherwise an empty file would
  // replace the good one.
  EXPECT_EQ(empty.error().message(), "store: marshaling project.json: produced no data");
  EXPECT_EQ(get("p/project.json"), "old");

  // A parent that is a file cannot be created.
  auto mk = atomicWriteBytes(path("p/project.json/x/y"), "z");
  // This message has no "store: " in front. Callers put their own context before it, as the
  // pointer test at the end shows.
  EXPECT_EQ(mk.error().message().rfind("creating " + path("p/project.json/x") + ": mkdir ", 0), 0u)
      << mk.error().message();
  EXPECT_TRUE(tempFiles().empty());
}

// The result has two layers: an error if the file cannot be read or decoded, and an empty optional
// inside a success if there is no file. Callers can thus treat a missing file as normal without
// hiding a damaged one.
TEST_F(Persist, ReadJSONFileFoundMissingAndBroken) {
  auto missing = readJSONFile<std::vector<model::Clip>>(path("clips.json"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  put("clips.json", "[");
  auto broken = readJSONFile<std::vector<model::Clip>>(path("clips.json"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message().rfind("store: decoding " + path("clips.json") + ": json: ", 0), 0u)
      << broken.error().message();

  // A folder in place of the file exists but cannot be read, so it must give a reading error and
  // not pass as missing.
  stdfs::create_directories(dir_ / "script.json");
  auto unreadable = readJSONFile<model::Script>(path("script.json"));
  EXPECT_EQ(unreadable.error().message().rfind("store: reading " + path("script.json") + ": ", 0), 0u);

  put("workflow.json", R"({"revision":4,"mode":"automatic","clipIndex":2})");
  auto w = readJSONFile<model::WorkflowState>(path("workflow.json"));
  ASSERT_TRUE(w.has_value() && w->has_value());
  EXPECT_EQ((*w)->Revision, 4u);
  EXPECT_EQ((*w)->Mode, "automatic");
}

TEST_F(Persist, SnapshotWritesFourFilesWithSanitisedWorkflow) {
  model::StateSnapshot s;
  s.Project = model::DefaultProject(path("proj"));
  s.HasProject = true;
  s.Script = {{{"cue-0-x", 0, 900, "hello"}}, "en", true, {}};
  s.Workflow = model::IdleWorkflow();
  auto& w = s.Workflow;
  w.Automatic = true;
  w.Revision = 12;
  w.RunID = "run";
  w.JobID = "job";
  w.Mode = "automatic";
  w.Phase = "working";
  w.Stage = "rendering";
  w.Error = "boom";
  w.ClipIndex = 3;
  w.Extraction = {true, true, false};
  w.Splitting = {true, false, true};
  w.SourceIdentity = "src";
  w.ExtractionInput = "src";
  w.SplitInput = "split";
  w.SourceDurationMs = 5000;
  w.DraftScript = s.Script;
  ASSERT_TRUE(writeSnapshot(path("proj"), s).has_value());

  EXPECT_EQ(get("proj/project.json"), json::Marshal(s.Project).value());
  EXPECT_EQ(get("proj/script.json"), json::Marshal(s.Script).value());
  EXPECT_EQ(get("proj/clips.json"), "null");
  auto back = readJSONFile<model::WorkflowState>(path("proj/workflow.json")).value().value();
  model::WorkflowState want = model::IdleWorkflow();
  want.Revision = 12;
  want.Extraction = w.Extraction;
  want.Splitting = w.Splitting;
  want.SourceIdentity = "src";
  want.ExtractionInput = "src";
  want.SplitInput = "split";
  want.SourceDurationMs = 5000;
  EXPECT_EQ(back, want);
  EXPECT_NE(get("proj/workflow.json").find(R"("draftScript":null)"), std::string::npos);
  EXPECT_TRUE(writeSnapshot("", s).has_value());
}

#ifdef _WIN32
// Another program (an indexer, an antivirus, a media player) holding the
// target open without delete sharing: a hold released within the retry
// window only delays the replace; one that lasts fails the write with an
// error naming the file, the old content and no temporary left.
TEST_F(Persist, ReplaceOfAFileHeldByAnotherProgram) {
  const std::string target = path("p/project.json");
  ASSERT_TRUE(atomicWriteJSON(target, model::DefaultProject(path("p"))));
  const std::string before = get("p/project.json");
  auto hold = [&] {
    std::wstring w(target.size() + 1, L'\0');
    w.resize(static_cast<size_t>(::MultiByteToWideChar(CP_UTF8, 0, target.data(), static_cast<int>(target.size()),
                                                       w.data(), static_cast<int>(w.size()))));
    return ::CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  };
  model::ProjectData p = model::DefaultProject(path("p"));

  HANDLE h = hold();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::thread release([h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ::CloseHandle(h);
  });
  p.Name = "after a second";
  auto r = atomicWriteJSON(target, p);
  release.join();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(get("p/project.json").find("after a second"), std::string::npos);
  EXPECT_TRUE(tempFiles().empty());

  h = hold();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  p.Name = "never";
  const auto t0 = std::chrono::steady_clock::now();
  r = atomicWriteJSON(target, p);
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string kept = get("p/project.json");
  ::CloseHandle(h);
  ASSERT_FALSE(r.has_value());
  const std::string& msg = r.error().message();
  EXPECT_EQ(msg.rfind("store: renaming into " + target + ": rename " + fs::join(path("p"), ".project.json.tmp-"), 0), 0u)
      << msg;
  EXPECT_TRUE(msg.ends_with(": the file is in use by another program")) << msg;
  EXPECT_GE(took, std::chrono::milliseconds(1200)) << "retried for the whole window";
  EXPECT_LT(took, std::chrono::seconds(3));
  RecordProperty("held_replace_failed_after_ms",
                 int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(kept, get("p/project.json"));
  EXPECT_EQ(kept.find("never"), std::string::npos);
  EXPECT_TRUE(tempFiles().empty());
}
#endif

TEST_F(Persist, StrictManifestReader) {
  const std::string out = path("proj");
  auto manifest = [&](const std::string& body) {
    put("m.json", body);
    return readManifest(path("m.json"));
  };
  const std::string rest = R"("targetTimeSec":30,"videoPath":"","outputDir":)" + json::Marshal(out).value() +
                           R"(,"banner":{},"subtitle":{},"aspect":{})";
  auto ok = manifest("{\"name\":\"n\"," + rest + "}");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->OutputDir, out);
  EXPECT_EQ(ok->TargetTimeSec, 30);

  struct Case {
    std::string body, want;
  } cases[] = {
      {"[1]", "store: project manifest must be a JSON object"},
      {"null", "store: project manifest must be a JSON object"},
      {"{\"name\":", "store: project manifest must be a JSON object"},
      {R"({"videoPath":1})", "store: project manifest requires name"},
      {"{\"name\":\"n\"," + rest.substr(0, rest.find(",\"aspect\"")) + ",\"aspect\":null}",
       "store: project manifest requires aspect"},
      {R"({"name":"n","targetTimeSec":"x","videoPath":"","outputDir":"/o","banner":{},"subtitle":{},"aspect":{}})",
       "store: invalid project manifest: json: cannot unmarshal string into field targetTimeSec of type float64"},
      {R"({"name":"n","targetTimeSec":1,"videoPath":"","outputDir":"","banner":{},"subtitle":{},"aspect":{}})",
       "store: project paths must be absolute (source and banner may be empty)"},
      {R"({"name":"n","targetTimeSec":1,"videoPath":"rel/v.mp4","outputDir":"/o","banner":{},"subtitle":{},"aspect":{}})",
       "store: project paths must be absolute (source and banner may be empty)"},
      {R"({"name":"n","targetTimeSec":1,"videoPath":"","outputDir":"/o","banner":{"imagePath":"b.png"},"subtitle":{},"aspect":{}})",
       "store: project paths must be absolute (source and banner may be empty)"},
  };
  for (const auto& c : cases) {
    auto r = manifest(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().message(), c.want) << c.body;
  }
  auto missing = readManifest(path("nope.json"));
  EXPECT_EQ(missing.error().message(), "store: reading project manifest: open " + path("nope.json") +
                                           ": no such file or directory");
}

TEST_F(Persist, ValidManifestPath) {
  EXPECT_TRUE(validManifestPath("", true));
  EXPECT_FALSE(validManifestPath("", false));
  EXPECT_FALSE(validManifestPath("rel/x", true));
#ifdef _WIN32
  for (const char* abs : {"C:\\abs\\x", "c:/abs/x", "\\\\server\\share\\x", "\\\\?\\C:\\x"})
    EXPECT_TRUE(validManifestPath(abs, false)) << abs;
  // Relative to the current drive or to a drive's current folder.
  for (const char* rel : {"/abs/x", "\\abs\\x", "C:abs", "C:"}) EXPECT_FALSE(validManifestPath(rel, false)) << rel;
  EXPECT_FALSE(validManifestPath(std::string("C:\\a\0b", 6), true));
#else
  EXPECT_TRUE(validManifestPath("/abs/x", false));
  EXPECT_FALSE(validManifestPath("C:\\abs\\x", false));
  EXPECT_FALSE(validManifestPath(std::string("/a\0b", 4), true));
#endif
}

// The path is trimmed and stored with a single newline, so "  /home/u/Project-1 \n" loses its
// spaces. Clearing is repeatable. With an empty config folder there is no pointer path, and both
// writing and clearing succeed without one.
TEST_F(Persist, LastProjectPointer) {
  const std::string cfg = path("cfg");
  ASSERT_TRUE(writePointer(cfg, "  /home/u/Project-1 \n").has_value());
  EXPECT_EQ(get("cfg/tavrel/last_project"), "/home/u/Project-1\n");
  EXPECT_TRUE(tempFiles("cfg").empty());
  ASSERT_TRUE(clearPointer(cfg).has_value());
  EXPECT_FALSE(fs::exists(path("cfg/tavrel/last_project")));
  EXPECT_TRUE(clearPointer(cfg).has_value());  // already gone
  EXPECT_EQ(pointerPath(""), "");
  EXPECT_TRUE(writePointer("", "/x").has_value());
  EXPECT_TRUE(clearPointer("").has_value());
  put("cfgfile", "x");  // a configuration "folder" that is a file
  auto r = writePointer(path("cfgfile"), "/x");
  EXPECT_EQ(r.error().message().rfind("store: writing last-project pointer: creating ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace tavrel::store
