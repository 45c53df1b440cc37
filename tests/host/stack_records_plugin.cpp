// A plug-in that registers a class and a method from records on its own stack, which are gone once
// it returns, although the host keeps using their addresses for the life of the process.
#include <cstdint>

#include "plugin/rb_records.h"

namespace {

int32_t Answer() { return 42; }

}  // namespace

extern "C" __attribute__((visibility("default"))) void REALPluginMain(void *(*resolve)(const char *)) {
  auto registerClass = reinterpret_cast<void (*)(REALclassDefinition *)>(resolve("PluginRegisterClass"));
  auto registerMethod = reinterpret_cast<void (*)(const REALmethodDefinition *)>(resolve("PluginRegisterMethod"));
  REALclassDefinition cls{};
  cls.version = kREALrecordVersion;
  cls.name = "OnTheStackZKT";
  cls.flags = kREALstandardFlags;
  registerClass(&cls);
  REALmethodDefinition method{REALfn(&Answer), 0, "AnswerZKT as integer", kREALstandardFlags};
  registerMethod(&method);
}
