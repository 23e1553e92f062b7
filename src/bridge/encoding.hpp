// The encoded forms of an embedded page file, and which one a request takes.
#pragma once

#include <string_view>

#include "bridge/bridge.hpp"

namespace tavrel::bridge {

// The bytes to send for an asset and how they are encoded.
struct AssetBody {
  std::string_view data;
  std::string_view contentEncoding;  // "br", "gzip", or "" for the plain bytes
  // True when the asset has an encoded form, so the answer depends on
  // Accept-Encoding and must carry "Vary: Accept-Encoding" (even when the
  // plain bytes are sent, so a cache never serves them to every client).
  bool vary = false;
};

// Picks the form of `asset` to send for a request's Accept-Encoding field
// value (RFC 9110, 12.5.3): "" when the request has none, which takes the
// plain bytes. Codings compare case-insensitively ("x-gzip" is gzip); an
// element's weight is `q=` with a qvalue of at most three decimals, and
// `q=0` refuses; `*` stands for every coding the field does not name; an
// element that is not well-formed is ignored, and a coding named twice
// takes the lower weight. Among the acceptable forms the asset has, the
// highest weight wins; ties go to br, then gzip, then the plain bytes, and
// plain bytes the field does not weigh rank below every acceptable coding.
// The plain bytes are also the answer when nothing is acceptable (even after
// "identity;q=0"): a page that loads beats a 406. Pure and allocation-free.
AssetBody SelectEncoding(const Asset& asset, std::string_view acceptEncoding);

}  // namespace tavrel::bridge
