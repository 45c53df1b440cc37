// Loading and registration: the exported entry point and the order in which the plug-in's
// classes, its FolderItem extension and its global methods reach the host.
#pragma once

#include "plugin/rb_handles.h"
#include "plugin/rb_records.h"

extern "C" void REALPluginMain(REALResolver resolver);

void PluginEntry();
// Rounds word 4 of the record up to a multiple of 16, writes it back and registers the class.
void MyREALRegisterClass(REALclassDefinition *record);
void MyREALRegisterClassExtension(REALclassDefinition *record);
