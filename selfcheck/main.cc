// Entry of quarn-package-check: hands the registered self-checks to the harness.
#include "check.h"

int main(int argc, char** argv) { return quarn::check::run(quarn::check::registered_checks(), argc, argv); }
