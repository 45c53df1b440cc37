// What the plug-in registers: its classes in registration order, the FolderItem extension
// record with its method table, and the table of global methods in table order.
#pragma once

#include <span>

#include "plugin/rb_records.h"

extern REALclassDefinition folderitemClass;

std::span<REALclassDefinition *const> pluginClasses();
std::span<const REALmethodDefinition> globalMethods();
std::span<const REALmethodDefinition> folderItemExtensionMethods();
