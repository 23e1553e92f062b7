// The download client.
#include "toolchain/toolchain.hpp"

namespace tavrel::toolchain {

namespace {

class unavailableClient final : public HTTPDoer {
 public:
  Result<void> Get(const Context&, const std::string&, const std::vector<std::pair<std::string, std::string>>&,
                   const HeadFunc&, const BodyFunc&) override {
    return Fail(errors::New("no HTTP client in this build"));
  }
};

}  // namespace

std::shared_ptr<HTTPDoer> DefaultHTTPClient() { return std::make_shared<unavailableClient>(); }

}  // namespace tavrel::toolchain
