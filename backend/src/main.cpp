// Entry of the backend service `main`.
#include "zeph/service.h"

int main(int argc, char** argv) { return zeph::run_service(argc, argv); }
