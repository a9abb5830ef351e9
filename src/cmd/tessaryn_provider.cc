/*
 * Passes the command line to the provider and returns its result.
 */
#include "platform/arguments.h"
#include "provider/app/entry.h"

int main(int argc, char** argv) { return provider::runProvider(platform::commandLineArguments(argc, argv)); }
