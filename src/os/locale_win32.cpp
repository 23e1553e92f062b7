// Windows: libraries convert names through UTF-16 (and their "_utf8"
// accessors), never through the thread's locale; nothing to change.
#include "os/locale.hpp"

namespace tavrel::os {

Utf8ThreadLocale::Utf8ThreadLocale() = default;
Utf8ThreadLocale::~Utf8ThreadLocale() = default;

}  // namespace tavrel::os
