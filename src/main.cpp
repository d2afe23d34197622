/*
 * Hands over to vekko::run() and exits with 0 once it returns.
 */
#include "app/run.h"

int main() { vekko::run(); }
