/*
 * Holds the tables that PluginEntry walks to make the plug-in known to the host. A method entry
 * pairs a function address with a declaration in the host's language, and the host passes
 * arguments as that declaration states. REALfn erases the C++ type, so the compiler cannot notice
 * when the two disagree: a changed parameter or result has to be changed in both places. The
 * arrays have static storage, so the addresses given to the host stay valid while the process
 * runs. Method tables are const, but class records are reached through pointers to mutable data,
 * because registration writes into them.
 */
#include "plugin/registration_tables.h"

#include <array>

#include "console/console_classes.h"
#include "console/stream_callbacks.h"
#include "folderitem/folder_item_conversions.h"
#include "folderitem/paths_and_names.h"
#include "folderitem/volume_information.h"
#include "methods/delay_methods.h"
#include "methods/introspection_methods.h"
#include "methods/string_methods.h"
#include "methods/user_interface_methods.h"
#include "styledata/mac_style_data.h"
#include "styledata/style_data_classes.h"
#include "styledata/win_style_data.h"
#include "timezone/timezone_class.h"

namespace {

// Registration order: StdoutZKT, StdinZKT, StyleDataZKT, StyleDataListZKT, TimeZoneZKT.
REALclassDefinition *const kPluginClasses[] = {&WriterClass, &ReaderClass, &StyleDataClass, &StyleDataListClass,
                                               &timezoneClass};

// The global methods, in the host's table order.
const REALmethodDefinition globalMethodsZKT[] = {
    {REALfn(GetVariantArrayUboundZKT), 0, "GetVariantArrayUboundZKT(v as variant) as integer", kREALstandardFlags},
    {REALfn(rbGetObjectArrayValue), 0, "GetVariantArrayValueZKT(v as variant, index as integer) as variant",
     kREALstandardFlags},
    {REALfn(rbisaArray), 0, "ArrayIsAZKT(v as variant, ClassName as string) as boolean", kREALstandardFlags},
    {REALfn(rbisaObject), 0, "ObjectIsAZKT(o as object, ClassName as string) as boolean", kREALstandardFlags},
    {REALfn(rbchdir), 0, "SetCurrentWorkingDirectoryZKT(path as folderitem) as boolean", kREALstandardFlags},
    {REALfn(DecompileMacStyleData), 0,
     "DecompileMacStyleDataZKT(text as string, styles as string) as StyleDataListZKT", kREALstandardFlags},
    {REALfn(DecompileWinStyleData), 0,
     "DecompileWinStyleDataZKT(text as string, styles as string) as StyleDataListZKT", kREALstandardFlags},
    {REALfn(GetHash32), 0, "GetHash32ZKT(s as string) as UInt32", kREALstandardFlags},
    {REALfn(getStringEncoding), 0, "GetEncodingOfStringZKT(s as string) as UInt32", kREALstandardFlags},
    {REALfn(setStringEncoding), 0, "SetEncodingOfStringZKT(s as string, encoding as UInt32)", kREALstandardFlags},
    {REALfn(StringFromOSType), 0, "StringFromOSTypeZKT(value as integer) as string", kREALstandardFlags},
    {REALfn(OSTypeFromString), 0, "OSTypeFromStringZKT(str as string) as integer", kREALstandardFlags},
    {REALfn(StringToMemoryBlockZKT), 0, "StringToMemoryBlockZKT(s as string) as memoryblock", kREALstandardFlags},
    {REALfn(MemoryBlockToString1), 0, "MemoryBlockToStringZKT(s as memoryblock) as string", kREALstandardFlags},
    {REALfn(MemoryBlockToString2), 0, "MemoryBlockToStringWithLengthZKT(s as memoryblock,len as integer) as string",
     kREALstandardFlags},
    {REALfn(CloneString), 0, "CloneStringZKT(s as string) as string", kREALstandardFlags},
    {REALfn(CloneMemoryBlock1), 0, "CloneMemoryBlockZKT(s as memoryblock) as memoryblock", kREALstandardFlags},
    {REALfn(CloneMemoryBlock2), 0,
     "CloneMemoryBlockWithLengthZKT(s as memoryblock,len as integer) as memoryblock", kREALstandardFlags},
    {REALfn(ReturnErrPtr), 0, "ReturnErrPtrZKT as Integer", kREALstandardFlags},
    {REALfn(ReturnOutPtr), 0, "ReturnOutPtrZKT as Integer", kREALstandardFlags},
    {REALfn(ReturnInPtr), 0, "ReturnInPtrZKT as Integer", kREALstandardFlags},
    {REALfn(BitwiseXORString), 0, "BitwiseXORStringBytesZKT(s as string, v as integer) as string",
     kREALstandardFlags},
    {REALfn(RBSleep), 0, "SleepZKT(time as double)", kREALstandardFlags},
    {REALfn(RBDelay), 0, "DelayZKT(time as double)", kREALstandardFlags},
    {REALfn(RBDelay2), 0, "DelayZKT(time as double, mode as integer)", kREALstandardFlags},
    {REALfn(RBShowCursor), 0, "ShowCursorZKT", kREALstandardFlags},
    {REALfn(RBHideCursor), 0, "HideCursorZKT", kREALstandardFlags},
    {REALfn(RBObscureCursor), 0, "ObscureCursorZKT", kREALstandardFlags},
    {REALfn(DoubleClickTime), 0, "GetDoubleClickIntervalZKT as integer", kREALstandardFlags},
    {REALfn(NewFolderItemFSSpec), 0, "NewFolderItemFSSpecZKT(fsspec as memoryblock) as FolderItem", kREALstandardFlags},
    {REALfn(NewFolderItemFSRef), 0, "NewFolderItemFSRefZKT(fsref as memoryblock) as FolderItem", kREALstandardFlags},
    {REALfn(NewFolderItemFSRef2), 0,
     "NewFolderItemFSRefNameZKT(fsref as memoryblock,name as string) as FolderItem", kREALstandardFlags},
    {REALfn(BacktraceZKT), 0, "BacktraceZKT(MaxFrames as integer = 0, skip as integer = 2) as string()", 0},
};

// The FolderItem extension methods, in table order.
const REALmethodDefinition folderitemMethods[] = {
    {REALfn(getVolumeUUIDZKT), 0, "VolumeUUIDZKT as string", kREALstandardFlags},
    {REALfn(DisplayPathZKT), 0, "DisplayPathZKT(delimiter as string = \"/\") as string", kREALstandardFlags},
    {REALfn(NameExtensionZKT), 0, "NameExtensionZKT as string", kREALstandardFlags},
    {REALfn(NameWithoutExtensionZKT), 0, "NameWithoutExtensionZKT as string", kREALstandardFlags},
    {REALfn(GetVolumeSizeKB), 0, "VolumeSizeKBZKT as Int64", kREALstandardFlags},
    {REALfn(GetVolumeSize), 0, "VolumeSizeZKT as Int64", kREALstandardFlags},
    {REALfn(GetVolumeFreeKB), 0, "VolumeFreeSizeKBZKT as Int64", kREALstandardFlags},
    {REALfn(GetVolumeFree), 0, "VolumeFreeSizeZKT as Int64", kREALstandardFlags},
    {REALfn(getFSSpec), 0, "FSSpecZKT as memoryblock", kREALstandardFlags},
    {REALfn(getFSRef), 0, "FSRefZKT as memoryblock", kREALstandardFlags},
    {REALfn(getFSRef2), 0, "FSRefNameZKT(byref name as string) as memoryblock", kREALstandardFlags},
    {REALfn(FileDataForkOpenReadWrite), 0, "IsFileDataForkOpenReadWriteZKT as boolean", kREALstandardFlags},
    {REALfn(FileResourceForkOpenReadWrite), 0, "IsFileResourceForkOpenReadWriteZKT as boolean", kREALstandardFlags},
};

}  // namespace

// Fields left out here are zero or null, so the record brings methods but no constructor, instance
// data, properties or shared methods. It cannot be const, since the registration call takes a
// pointer to a mutable record. The method count comes from the array itself, 13 at present, so a
// new row in folderitemMethods needs no other change. The initializers have to follow the order in
// which the struct declares its fields.
REALclassDefinition folderitemClass = {
    .version = kREALrecordVersion,
    .name = "folderitem",
    .methods = folderitemMethods,
    .methodCount = intptr_t(std::size(folderitemMethods)),
    .flags = kREALstandardFlags,
};

// The pointers are const but the records behind them are not: MyREALRegisterClass rounds dataSize
// inside the record before the host sees it. The span takes its length from the array, so a class
// added there is registered without touching PluginEntry.
std::span<REALclassDefinition *const> pluginClasses() { return kPluginClasses; }
// PluginEntry iterates this view by reference and passes the address of each element, so the host
// receives pointers into the table itself. A loop that copied the elements would hand over the
// address of a local that is soon gone. DelayZKT appears twice with different parameters, so a
// name alone does not identify a row; the whole declaration does.
std::span<const REALmethodDefinition> globalMethods() { return globalMethodsZKT; }
// Views the same array that folderitemClass.methods points to, so the two cannot drift apart.
// Registration goes through the record, which carries its own pointer and count, and not through
// this span.
std::span<const REALmethodDefinition> folderItemExtensionMethods() { return folderitemMethods; }
