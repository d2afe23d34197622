#include "lib/run.h"

int main() { vekko::run(); }
