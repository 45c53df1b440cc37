// The registration records the plug-in hands to the host: class (and class-extension) records,
// method records and property records. Each is a run of machine words in a fixed order that the
// host reads; the host keeps their addresses for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>

// Every record reports this version in its first word; REALPluginMain reports it to the host too.
inline constexpr intptr_t kREALrecordVersion = 9;

// Word 21 of class records and word 4 of method records: a value the host defines.
inline constexpr intptr_t kREALstandardFlags = 4;
// Word 4 of property records.
inline constexpr intptr_t kREALpropertyFlags = 6;

// A function of the plug-in as the records carry it: an address the host calls with the
// arguments that the accompanying declaration states.
using REALproc = void *;

// The record words below are casts and braced lists rather than functions, so that a table of
// records is constant data: the loader fills its addresses in before the plug-in runs, and no
// code of the plug-in writes it at load time.
#define REALfn(function) reinterpret_cast<REALproc>(function)

// Getter or setter word meaning "the host reads or writes the field itself".
#define kREALdirectAccess reinterpret_cast<REALproc>(intptr_t(-1))

struct REALmethodDefinition {
  REALproc function{};        // 1
  intptr_t reserved2{};       // 2
  const char *declaration{};  // 3
  intptr_t flags{};           // 4
};

struct REALpropertyDefinition {
  intptr_t reserved1{};       // 1
  const char *name{};         // 2
  const char *type{};         // 3: "Boolean", "Integer", "String", "Color" or "Double"
  intptr_t flags{};           // 4
  REALproc getter{};          // 5: kREALdirectAccess or a function (object, param) -> value
  REALproc setter{};          // 6: kREALdirectAccess, nullptr (read-only) or (object, param, value)
  intptr_t param{};           // 7: field offset inside the instance data
  intptr_t reserved8[3]{};    // 8 to 10
};

struct REALclassDefinition {
  intptr_t version{};                          // 1
  const char *name{};                          // 2
  intptr_t reserved3{};                        // 3
  intptr_t dataSize{};                         // 4: rounded to 16 when registered
  intptr_t dataOffset{};                       // 5: written by the host at registration
  REALproc constructor{};                      // 6
  REALproc destructor{};                       // 7
  const REALpropertyDefinition *properties{};  // 8
  intptr_t propertyCount{};                    // 9
  const REALmethodDefinition *methods{};       // 10
  intptr_t methodCount{};                      // 11
  intptr_t reserved12[9]{};                    // 12 to 20
  intptr_t flags{};                            // 21
  intptr_t reserved22[2]{};                    // 22, 23
  const REALmethodDefinition *sharedMethods{}; // 24
  intptr_t sharedMethodCount{};                // 25
};

static_assert(sizeof(REALclassDefinition) == 25 * sizeof(void *));
static_assert(sizeof(REALmethodDefinition) == 4 * sizeof(void *));
static_assert(sizeof(REALpropertyDefinition) == 10 * sizeof(void *));
static_assert(sizeof(intptr_t) == sizeof(void *) && sizeof(REALproc) == sizeof(void *));
static_assert(offsetof(REALclassDefinition, dataOffset) == 4 * sizeof(void *));
static_assert(offsetof(REALclassDefinition, flags) == 20 * sizeof(void *));
static_assert(offsetof(REALclassDefinition, sharedMethods) == 23 * sizeof(void *));
static_assert(offsetof(REALpropertyDefinition, param) == 6 * sizeof(void *));

// A property record, its words given in record order: the getter, the setter (nullptr for a
// read-only property), then the field position or the parameter the getter and setter receive.
#define REALproperty(name, type, getter, setter, param) \
  REALpropertyDefinition { 0, name, type, kREALpropertyFlags, getter, setter, param, {} }

// The address of an object's instance data: the object's address plus word 5 of its class record,
// read at the moment of use because the host writes it when it registers the class.
template <typename Instance, typename Object>
inline Instance *REALinstanceData(Object *object, const REALclassDefinition &cls) {
  return reinterpret_cast<Instance *>(reinterpret_cast<char *>(object) + cls.dataOffset);
}
