// Helper of the process tests: starts the program named by argv[1] from a
// worker thread and waits for it. The test kills this program meanwhile
// and checks that the child does not outlive it.
#include <thread>

#include "base/process.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::thread worker([&] { tavrel::process::RunLines(tavrel::Context::Background(), {{argv[1]}, ""}, nullptr); });
  worker.join();
  return 0;
}
