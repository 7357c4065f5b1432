// Beldrin, the tone server.
#include "beldrin_main.h"

int main(int argc, char** argv) { return BeldrinMain(argc, argv); }
