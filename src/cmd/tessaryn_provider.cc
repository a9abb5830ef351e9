#include "provider/entry.h"

int main() { return provider::runProvider(); }
