// The desktop program's entry point.
#include <cstdio>

int main() {
  std::fputs("Morvane is not built yet.\n", stderr);
  return 1;
}
