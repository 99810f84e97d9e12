// Entry of the desktop program norvu_phone.
#include "app/run.h"

int main(int argc, char** argv) { norvu::app::run(argc, argv); }
