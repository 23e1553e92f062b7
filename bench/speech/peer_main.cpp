// The local service for the upload benchmark, in a process of its own so
// that its memory is not the client's. Prints "ORIGIN CAFILE" on one line,
// then serves until SIGTERM or SIGINT, and removes its test CA.
#include <signal.h>

#include <cstdio>

#include "speech/fake_service.hpp"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  int sig = 0;
  {
    tavrel::testsupport::TempDir dir("speech-bench-peer");
    auto certs = tavrel::testsupport::MakeTestCerts(dir.path());
    tavrel::speech::testing::FakeService peer(&certs);
    peer.setEchoUpload(true);
    std::printf("%s %s\n", peer.origin().c_str(), certs.caFile.c_str());
    std::fflush(stdout);
    sigwait(&set, &sig);
  }
  return 0;
}
