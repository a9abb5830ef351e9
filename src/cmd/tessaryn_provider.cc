#include "provider/app/entry.h"

int main(int argc, char** argv) { return provider::runProvider(argc, argv); }
