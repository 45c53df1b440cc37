/*
 * Keeps the resolver before anything else, because the host wrappers bind through it, then reports
 * the record version, reads the host's version and registers classes, the FolderItem extension and
 * global methods in that order; a null resolver registers nothing.
 */
#include "plugin/plugin_entry.h"

#include "plugin/host_services.h"
#include "plugin/registration_tables.h"

extern "C" __attribute__((visibility("default"))) void REALPluginMain(REALResolver resolver) {
  gResolver = resolver;
  if (resolver == nullptr) return;
  if (auto registerVersion = reinterpret_cast<void (*)(int32_t)>(resolver("RegisterPluginVersion")))
    registerVersion(int32_t(kREALrecordVersion));
  if (auto getVersion = reinterpret_cast<double (*)()>(resolver("REALGetRBVersion")))
    rbversion_rbversion = getVersion();
  PluginEntry();
}

void PluginEntry() {
  for (REALclassDefinition *record : pluginClasses()) MyREALRegisterClass(record);
  MyREALRegisterClassExtension(&folderitemClass);
  for (const REALmethodDefinition &method : globalMethods()) REALRegisterMethod(&method);
}

void MyREALRegisterClass(REALclassDefinition *record) {
  // Adding 15 and clearing the low four bits turns 20 into 32 and leaves 0 and 32 alone.
  record->dataSize = (record->dataSize + 15) & ~intptr_t(15);
  REALRegisterClass(record);
}

void MyREALRegisterClassExtension(REALclassDefinition *record) { REALRegisterClassExtension(record); }
