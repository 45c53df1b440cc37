// The baseline of zkthost_bench: a program that starts, prints one line and exits, linked to the
// same shared libraries as zkthost so that it pays the same loading at start.
#include <cstdio>

int main() {
  std::puts("hello, world");
  return 0;
}
