// Entry of the desktop program norvu_phone.
#include <cstdio>
#include <cstdlib>

#include "app/run.h"

int main(int argc, char** argv) {
  const int code = norvu::app::run(argc, argv);
  // Detached threads (watchdog, output readers) still run: end without static destructors.
  std::fflush(nullptr);
  std::_Exit(code);
}
