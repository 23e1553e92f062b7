// Smoke checks of the Windows build's libraries, run under Wine:
//   windows_smoke version          libcurl's version line (must name Schannel), as
//                                  JSON (nlohmann-json) from a Boost.Asio handler
//   windows_smoke fetch URL        GET URL; prints "status N body BODY"
//   windows_smoke zip FILE         each entry of a zip: "NAME SIZE CONTENT"
//   windows_smoke pipe PROGRAM ARGS...
//       runs PROGRAM through CreateProcessW with its standard output on an
//       anonymous Windows pipe and prints what came through it, then
//       "pipe: N bytes, exit E" on standard error
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

// The quoting CommandLineToArgvW and the MSVC runtime read back.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') q.append(slashes * 2 + 1, L'\\');
    else q.append(slashes, L'\\');
    slashes = 0;
    q.push_back(c);
  }
  q.append(slashes * 2, L'\\');
  q.push_back(L'"');
  return q;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

int fetch(const char* url) {
  CURL* c = curl_easy_init();
  if (!c) return 2;
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    fmt::print(stderr, "fetch {}: {}\n", url, curl_easy_strerror(rc));
    return 1;
  }
  fmt::print("status {} body {}\n", status, body);
  return status == 200 ? 0 : 1;
}

int readZip(const char* path) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path, 64 * 1024) != ARCHIVE_OK) {
    fmt::print(stderr, "open {}: {}\n", path, archive_error_string(a));
    archive_read_free(a);
    return 1;
  }
  int entries = 0;
  archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    std::string content;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) content.append(buf, size_t(n));
    if (n < 0) break;
    fmt::print("{} {} {}\n", archive_entry_pathname(e), content.size(), content);
    ++entries;
  }
  const bool ok = r == ARCHIVE_EOF;
  if (!ok) fmt::print(stderr, "read {}: {}\n", path, archive_error_string(a));
  archive_read_free(a);
  return ok && entries > 0 ? 0 : 1;
}

int pipeRun(int argc, char** argv) {
  std::wstring cmd;
  for (int i = 0; i < argc; ++i) {
    if (i) cmd.push_back(L' ');
    cmd += quoteArg(widen(argv[i]));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return 3;
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = wr;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    fmt::print(stderr, "CreateProcessW failed: {}\n", GetLastError());
    return 3;
  }
  CloseHandle(wr);
  std::string out;
  char buf[8192];
  DWORD n = 0;
  while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(rd);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  fmt::print(stderr, "pipe: {} bytes, exit {}\n", out.size(), code);
  return out.empty() ? 4 : int(code);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "version") {
    boost::asio::io_context io;
    boost::asio::post(io, [] { fmt::print("{}\n", nlohmann::json{{"curl", curl_version()}}.dump()); });
    io.run();
    return 0;
  }
  if (what == "fetch" && argc == 3) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int rc = fetch(argv[2]);
    curl_global_cleanup();
    return rc;
  }
  if (what == "zip" && argc == 3) return readZip(argv[2]);
  if (what == "pipe" && argc >= 3) return pipeRun(argc - 2, argv + 2);
  fmt::print(stderr, "usage: windows_smoke version | fetch URL | zip FILE | pipe PROGRAM ARGS...\n");
  return 2;
}
