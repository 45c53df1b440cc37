#include "styledata/style_list.h"

#include "plugin/runtime_helpers.h"

bool MyListAdopt(MyListData *&list, MyListData *&tail, REALobject object) {
  if (object == nullptr) return false;
  auto *node = static_cast<MyListData *>(AllocateClearMemory(sizeof(MyListData)));
  if (node == nullptr) return false;
  node->object = object;
  node->next = nullptr;
  if (list == nullptr) {
    list = node;
  } else {
    MyListData *last = tail;
    if (last == nullptr)
      for (last = list; last->next != nullptr; last = last->next) {
      }
    last->next = node;
  }
  tail = node;
  return true;
}

bool MyListAppend(MyListData *&list, MyListData *&tail, REALobject object) {
  if (!MyListAdopt(list, tail, object)) return false;
  REALLockObject(object);
  return true;
}

bool MyListAppend(MyListData *&list, REALobject object) {
  MyListData *unknownTail = nullptr;
  return MyListAppend(list, unknownTail, object);
}

MyListData *MyListNodeAfter(MyListData *from, int32_t steps) {
  MyListData *node = from;
  for (int32_t i = 0; i < steps && node != nullptr; ++i) node = node->next;
  return node;
}

REALobject MyListGet(MyListData *list, int32_t index) {
  if (index < 0) return nullptr;
  MyListData *node = MyListNodeAfter(list, index);
  if (node == nullptr) return nullptr;
  REALLockObject(node->object);
  return node->object;
}

void MyListFree(MyListData *&list) {
  MyListData *node = list;
  // The list is emptied first: releasing a run may run its destructor, which must not find
  // a half-freed list.
  list = nullptr;
  while (node != nullptr) {
    MyListData *next = node->next;
    if (node->object != nullptr) REALUnlockObject(node->object);
    FreeMemoryNow(node);
    node = next;
  }
}
