// The page contract: every method the services bind, every event topic the
// core emits and every record reachable from them, as one JSON document
// (types as bridge/schema.hpp writes them, records under the page's names).
#pragma once

#include <string>

#include "base/error.hpp"

namespace tavrel::contract {

// The schema as compact JSON; fails when a bound method carries no
// description or two methods share an ID.
Result<std::string> Schema();

// `compact` laid out one method, event, record or field a line, so that a
// difference reads as a diff of the lines that changed.
std::string Pretty(const std::string& compact);

}  // namespace tavrel::contract
