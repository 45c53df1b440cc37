// Two threads make the process's first REALGetArrayValue at once, under ThreadSanitizer, which
// fails the program when the provider cache they both fill is not synchronised.
#include <pthread.h>

#include <cstdint>
#include <cstdio>

#include "plugin/host_services.h"

// The host here is a resolver with no array services, so the plug-in's own provider is chosen.
namespace {

void *NoService(const char *) { return nullptr; }

// An array record as the host lays it out: the elements' address in its third word.
REALobject gElements[2] = {reinterpret_cast<REALobject>(uintptr_t(0x1000)), reinterpret_cast<REALobject>(uintptr_t(0x2000))};
uintptr_t gArray[3] = {0, 0, reinterpret_cast<uintptr_t>(gElements)};

pthread_barrier_t gStart;

void *FirstCall(void *slot) {
  pthread_barrier_wait(&gStart);
  REALGetArrayValue(reinterpret_cast<REALarray>(gArray), 1, static_cast<REALobject *>(slot));
  return nullptr;
}

}  // namespace

int main() {
  gResolver = NoService;
  pthread_barrier_init(&gStart, nullptr, 2);
  REALobject results[2] = {nullptr, nullptr};
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i) pthread_create(&threads[i], nullptr, FirstCall, &results[i]);
  for (pthread_t t : threads) pthread_join(t, nullptr);
  pthread_barrier_destroy(&gStart);
  for (REALobject r : results) {
    if (r != gElements[1]) {
      fprintf(stderr, "REALGetArrayValue gave %p, not the array's second element\n", static_cast<void *>(r));
      return 1;
    }
  }
  return 0;
}
