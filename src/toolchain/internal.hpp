// Helpers of the toolchain module, exposed for its own tests. Not part of
// the public contract; other modules use toolchain.hpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/strings.hpp"

namespace tavrel::toolchain {

// The pair's paths in `dir` for `goos` ("ffmpeg.exe"/"ffprobe.exe" on
// "windows", else without extension) when both pass regularFile.
bool pairIn(const std::string& dir, std::string_view goos, std::string* ffmpeg, std::string* ffprobe);

// The entry itself (links not followed) is a regular file of at least one
// byte.
bool regularFile(const std::string& path);
// The same test with links followed: `path` leads to a regular file of at
// least one byte.
bool regularTarget(const std::string& path);

// "PATH:MTIME:SIZE" (MTIME in RFC 3339 with up to nine fractional digits,
// UTC), or PATH alone when the file cannot be examined.
std::string fileIdentity(const std::string& path);

// Some line of `listing` has a white-space separated field "ass".
bool hasAssFilter(std::string_view listing);

// The token after the first "version" field of the banner's first line.
Result<std::string> runVersion(const Context& ctx, const std::string& exe);
// Runs `exe args…` (15 s at most) and returns stdout (its first
// ProbeOutputCap bytes, in whole lines) followed by the stderr tail.
// On failure: the time-out/cancel error when the limit context ended, else
// the run's error ("exit status 1", "fork/exec …").
Result<std::string> runOutput(const Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                              std::string* collected = nullptr);

// Removes every ".staging-*" folder in `dir`; failures are logged.
void removeStaleStaging(const std::string& dir);

// Checks the download measurement "<hex>:<bytes>" against the release.
struct Release;
Result<void> verifyArchive(const std::string& archivePath, std::string_view measurement, const Release& release);

// Extracts exactly the two executables of `goos` from the ZIP archive into
// `dir`, refusing every entry that is not a plain file name, links,
// folders, duplicates and entries over the size limit.
Result<void> extractPair(const std::string& archivePath, const std::string& dir, std::string_view goos);

// Swaps `fresh` in as `target`, keeping the previous folder until the new
// one is in place.
Result<void> promoteDir(const std::string& fresh, const std::string& target);

// The shared Go-style quoting, under the name this module's callers use.
using tavrel::quote;

double clamp01(double x);

// "404 Not Found": the code and its reason phrase (the code alone when
// unknown).
std::string statusText(int status);

}  // namespace tavrel::toolchain
