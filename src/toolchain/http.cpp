// The download client and the status text of an answer.
#include <string_view>

#include "toolchain/toolchain.hpp"

#ifndef TAVREL_DEV_BUILD
// Supplies the HTTP client a Manager uses when none was injected, and turns status codes into text
// for download errors. The build flag is a quoted string, not a number, and only the exact text
// "true" counts as a development build.
#define TAVREL_DEV_BUILD "false"
#endif

namespace tavrel::toolchain {

std::shared_ptr<const http::Client> DefaultHTTPClient() {
  // A function-local static is initialised once even when threads race, so all callers share one
  // client.
  static const auto client = [] {
    http::Options o;
    o.caFile = http::DevCAFile(std::string_view(TAVREL_DEV_BUILD) == "true");
    o.redirects.mode = http::RedirectMode::Follow;
    o.redirects.maxRequests = 10;
    return std::make_shared<const http::Client>(o);
  }();
  return client;
}

std::string statusText(int status) {
  static constexpr std::pair<int, std::string_view> texts[] = {
      {200, "OK"},
      {204, "No Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, text] : texts) {
    if (code == status) return fmt::format("{} {}", code, text);
  }
  // Codes outside the table still give a usable text: 418 becomes "418".
  return std::to_string(status);
}

}  // namespace tavrel::toolchain
