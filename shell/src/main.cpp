/*
 * Hands start-up to run() and returns its result as exit status.
 */
#include "lib/run.hpp"

int main() { return tavio::shell::run(); }
