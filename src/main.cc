#include "program.h"

int main(int argc, char** argv) { return kalmorix::run_on_host(argc, argv); }
