// One test in the cross-built GoogleTest, with what the core leans on:
// C++23's std::expected and threads (posix-threads MinGW runtime).
#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <string>
#include <thread>
#include <vector>

namespace {

std::expected<int, std::string> parsePositive(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::unexpected("not a number");
  return std::stoi(text);
}

}  // namespace

TEST(WindowsSmoke, ExpectedAndThreads) {
  EXPECT_EQ(parsePositive("42").value(), 42);
  EXPECT_EQ(parsePositive("4x").error(), "not a number");
  std::atomic<int> sum{0};
  std::vector<std::jthread> workers;
  for (int i = 1; i <= 8; ++i) workers.emplace_back([&sum, i] { sum += i; });
  workers.clear();
  EXPECT_EQ(sum.load(), 36);
}
