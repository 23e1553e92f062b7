/*
 * Checks the text of log records, first through the formatter alone, then through a captured
 * output that adds the time and a newline and drops debug records.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tavrel {
namespace {

TEST(Log, RecordLineFormatAndQuoting) {
  EXPECT_EQ(log::FormatRecord(log::Level::Info, "store: wrote", {{"path", "/p/project.json"}, {"bytes", 12}}),
            "level=INFO msg=\"store: wrote\" path=/p/project.json bytes=12");
  // Spaces, quotes or an equals sign lead to quoting, and an empty value becomes "" so that its
  // key is not left bare.
  EXPECT_EQ(log::FormatRecord(log::Level::Warn, "x", {{"err", "a \"b\"=c"}, {"empty", ""}, {"ok", true}}),
            "level=WARN msg=x err=\"a \\\"b\\\"=c\" empty=\"\" ok=true");
}

TEST(Log, WritesInfoAndAboveOneLineEachAndDropsDebug) {
  std::vector<std::string> lines;
  log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  log::Debug("dropped");
  log::Info("kept", {{"n", 1}});
  log::Error("failed", {{"err", errors::New("boom")}});
  // Replaces the lambda before the first ASSERT, which returns on failure and would leave the
  // logger holding a reference to the dead lines vector.
  log::SetOutput(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=INFO msg=kept n=1\n)")))
      << lines[0];
  EXPECT_NE(lines[1].find("level=ERROR msg=failed err=boom\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrel
