#include "controller/Main.h"

int main(int argc, char** argv) { return VexaMain_Run(argc, argv); }
