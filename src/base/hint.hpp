// Failures a person can act on: one plain line saying what happened and
// what to do, beside the full text of the error.
//
// The layer that knows the cause (the ffmpeg runner sees "No space left on
// device", the HTTP client sees a refused certificate) wraps the error with
// the kind's fixed phrase:
//
//   return Fail(hint::Wrap(hint::DiskFull, std::move(err)));
//   // "media: the disk is full: ffmpeg render failed (exit 0): ...: No space left on device"
//
// The phrase leads and the inner message follows whole, so nothing is lost
// (the details) and every errors::Is / errors::As along the chain still
// holds. Errors cross the store, the project file and the bridge as text;
// Find recognises a kind from the text alone, wherever the phrase sits in
// the wrap chain ("renderer: clip 2: media: the disk is full: ..."). The
// command line prints the kind's line; the page shows its own catalogue
// text for the same phrase, with the whole message folded away as details.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tavrel::hint {

struct Kind {
  std::string_view id;      // stable name ("disk-full")
  std::string_view phrase;  // the message prefix ("media: the disk is full")
  std::string_view line;    // the English line for the command line
};

inline constexpr Kind EmptyFile{"empty-file", "media: the file is empty",
                                "The file is empty (0 bytes). Choose another video file."};
inline constexpr Kind NoAudio{"no-audio", "media: the file has no sound",
                              "The file has no sound to transcribe (an image, or a video without audio). "
                              "Choose a video with speech."};
inline constexpr Kind DiskFull{"disk-full", "media: the disk is full",
                               "The disk is full. Free some space where the project is saved, then try again."};
inline constexpr Kind ServiceTimeout{"service-timeout", "speech: the service did not answer in time",
                                     "The speech service did not answer in time. Check the connection and try "
                                     "again; if it keeps happening, the service may be overloaded."};
inline constexpr Kind BadCertificate{"bad-certificate", "speech: the service's certificate is not trusted",
                                     "The speech service's certificate is not trusted. Check the service address, "
                                     "or ask its administrator to renew the certificate."};
inline constexpr Kind NoFileManager{"no-file-manager", "system: no file manager was found",
                                    "No file manager was found to open the folder. Open it yourself; "
                                    "its path is in the details."};

inline constexpr const Kind* Kinds[] = {&EmptyFile, &NoAudio, &DiskFull, &ServiceTimeout, &BadCertificate,
                                        &NoFileManager};

// `cause` wrapped as "PHRASE: INNER".
inline Error Wrap(const Kind& kind, Error cause) {
  std::string msg = std::string(kind.phrase) + ": " + cause.message();
  return errors::Wrap(std::move(cause), std::move(msg));
}

// The kind whose phrase the message starts with, or carries after ": ";
// nullptr for none. The outermost phrase wins.
inline const Kind* Find(std::string_view message) {
  const Kind* best = nullptr;
  size_t bestAt = std::string_view::npos;
  for (const Kind* k : Kinds) {
    const std::string lead = std::string(k->phrase) + ": ";
    size_t at = message.starts_with(lead) ? 0 : message.find(": " + lead);
    if (at == std::string_view::npos) continue;
    if (at < bestAt) {
      best = k;
      bestAt = at;
    }
  }
  return best;
}

}  // namespace tavrel::hint
