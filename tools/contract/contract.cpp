// tavrel_contract: writes the page contract, the schema of every method the
// program binds and of every event it emits, to one JSON file the page's
// types are generated from (frontend/scripts/contract.mjs).
//
//   tavrel_contract --write FILE   writes the schema
//   tavrel_contract --check FILE   fails when FILE differs from the schema
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "contract_schema.hpp"

namespace tavrel {
namespace {

int run(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "--write" && std::string(argv[1]) != "--check")) {
    std::cerr << "usage: tavrel_contract --write|--check FILE\n";
    return 2;
  }
  auto compact = contract::Schema();
  if (!compact) {
    std::cerr << compact.error().message() << "\n";
    return 1;
  }
  const std::string text = contract::Pretty(*compact);
  const std::string path = argv[2];
  if (std::string(argv[1]) == "--write") {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    if (!f) {
      std::cerr << "tavrel_contract: cannot write " << path << "\n";
      return 1;
    }
    return 0;
  }
  std::ifstream f(path, std::ios::binary);
  std::stringstream have;
  have << f.rdbuf();
  if (have.str() == text) return 0;
  std::cerr << "tavrel_contract: " << path
            << " does not match the methods, events and records the core declares; "
               "run `make contract` and build the page again\n";
  // The first line that differs.
  std::istringstream a(have.str()), b(text);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool ga = static_cast<bool>(std::getline(a, la)), gb = static_cast<bool>(std::getline(b, lb));
    if (!ga && !gb) break;
    if (la != lb || ga != gb) {
      std::cerr << "  line " << line << " committed: " << (ga ? la : "(none)") << "\n"
                << "  line " << line << " declared:  " << (gb ? lb : "(none)") << "\n";
      break;
    }
  }
  return 1;
}

}  // namespace
}  // namespace tavrel

int main(int argc, char** argv) { return tavrel::run(argc, argv); }
