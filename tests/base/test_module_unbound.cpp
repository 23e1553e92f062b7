// A module that calls a function of the program outside the module
// interface: the program does not export it, so the module cannot load.
namespace tavrel::moduletest {
int hidden();
}

extern "C" int tavrel_test_unbound() { return tavrel::moduletest::hidden(); }
