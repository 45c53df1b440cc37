// A host that has loaded nothing of ours: it loads the module named on its command line and
// runs its entry point with a resolver that knows no service. The module has to find every
// library it needs by itself. Exit status 0 when it loaded and its entry point returned.
#include <dlfcn.h>

#include <cstdio>

namespace {

void *KnowsNothing(const char *) { return nullptr; }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: load_module MODULE\n");
    return 2;
  }
  void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "load_module: %s\n", dlerror());
    return 1;
  }
  using PluginMain = void (*)(void *(*)(const char *));
  auto main = reinterpret_cast<PluginMain>(dlsym(module, "REALPluginMain"));
  if (main == nullptr) {
    std::fprintf(stderr, "load_module: no REALPluginMain in %s\n", argv[1]);
    return 1;
  }
  main(&KnowsNothing);
  std::printf("loaded\n");
  return 0;
}
