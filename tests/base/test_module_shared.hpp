// An inline object that both the loader's test suite and its test module
// hold: it must be built once in the process, by the program.
#pragma once

namespace tavrel::moduletest {

inline int builds = 0;
struct counted {
  counted() { ++builds; }
};
inline counted shared;

}  // namespace tavrel::moduletest
