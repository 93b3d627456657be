#include "updater/run.hpp"

int main(int argc, char* argv[]) { return UPDTMain(argc, argv); }
