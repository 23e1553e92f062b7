// The Windows command line of an argument list (process.hpp). Plain text
// work on UTF-8: the bytes it looks at (space, tab, quote, backslash)
// never occur inside a multi-byte character, so it is the same on every
// platform and tested on each.
#include "os/process.hpp"

namespace tavrel::os {
namespace {

bool needsQuotes(const std::string& a) { return a.empty() || a.find_first_of(" \t\n\v\"") != std::string::npos; }

void appendArgument(std::string& out, const std::string& a) {
  if (!needsQuotes(a)) {
    out += a;
    return;
  }
  out += '"';
  size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them: then each is
    // doubled, and the quote itself escaped.
    if (c == '"') out.append(slashes * 2 + 1, '\\');
    else out.append(slashes, '\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');  // before the closing quote
  out += '"';
}

}  // namespace

std::string QuoteCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      out += ' ';
      appendArgument(out, args[i]);
    } else if (args[0].empty() || args[0].find_first_of(" \t") != std::string::npos) {
      out += '"' + args[0] + '"';
    } else {
      out += args[0];
    }
  }
  return out;
}

}  // namespace tavrel::os
