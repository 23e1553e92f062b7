#include "os/locale.hpp"

#include <clocale>
#include <locale.h>

namespace tavrel::os {

Utf8ThreadLocale::Utf8ThreadLocale() {
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return;
  loc_ = loc;
  prev_ = ::uselocale(loc);
}

Utf8ThreadLocale::~Utf8ThreadLocale() {
  if (!loc_) return;
  ::uselocale(static_cast<locale_t>(prev_));
  ::freelocale(static_cast<locale_t>(loc_));
}

}  // namespace tavrel::os
