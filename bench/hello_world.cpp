// The baseline of zkthost_bench: a program that starts, prints one line and exits, linked to the
// C++ library so that it pays the loading any C++ program pays at start.
#include <cstdio>

int main() {
  std::puts("hello, world");
  return 0;
}
