#include "src/lib/run.hpp"

int main() { vintrel::run(); }
