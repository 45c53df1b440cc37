#include "plugin/registration_tables.h"

#include <array>

namespace {

// Registration order: StdoutZKT, StdinZKT, StyleDataZKT, StyleDataListZKT, TimeZoneZKT.
const std::array<REALclassDefinition *, 0> kPluginClasses{};

// The global methods, in the host's table order.
const std::array<REALmethodDefinition, 0> globalMethodsZKT{};

// The FolderItem extension methods, in table order.
const std::array<REALmethodDefinition, 0> folderitemMethods{};

}  // namespace

REALclassDefinition folderitemClass = {
    .version = kREALrecordVersion,
    .name = "folderitem",
    .methods = folderitemMethods.empty() ? nullptr : folderitemMethods.data(),
    .methodCount = intptr_t(folderitemMethods.size()),
    .flags = kREALstandardFlags,
};

std::span<REALclassDefinition *const> pluginClasses() { return kPluginClasses; }
std::span<const REALmethodDefinition> globalMethods() { return globalMethodsZKT; }
std::span<const REALmethodDefinition> folderItemExtensionMethods() { return folderitemMethods; }
