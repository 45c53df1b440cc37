#include "styledata/style_list.h"

#include "plugin/runtime_helpers.h"

bool MyListAdoptInNewSlot(MyListData *&list, MyListEnd &end, REALobject object) {
  if (object == nullptr) return false;
  if (end.last == nullptr) {
    end.length = 0;
    for (MyListData *node = list; node != nullptr; node = node->next) {
      end.last = node;
      ++end.length;
    }
  }
  // The slot after the last node, while its block has one; otherwise the first of a new block.
  MyListData *node;
  if (end.length % kMyListNodesPerBlock != 0) {
    node = end.last + 1;
  } else {
    node = static_cast<MyListData *>(AllocateClearMemory(int64_t(sizeof(MyListData)) * kMyListNodesPerBlock));
    if (node == nullptr) return false;
  }
  node->object = object;
  node->next = nullptr;
  if (list == nullptr)
    list = node;
  else
    end.last->next = node;
  end.last = node;
  ++end.length;
  return true;
}

bool MyListAppend(MyListData *&list, MyListEnd &end, REALobject object) {
  if (!MyListAdopt(list, end, object)) return false;
  REALLockObject(object);
  return true;
}

bool MyListAppend(MyListData *&list, REALobject object) {
  MyListEnd unknown;
  return MyListAppend(list, unknown, object);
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
  MyListData *block = node;
  for (int32_t k = 0; node != nullptr; ++k) {
    if (k % kMyListNodesPerBlock == 0) block = node;
    MyListData *next = node->next;
    if (node->object != nullptr) REALUnlockObject(node->object);
    // A block is given back after its last node in the list has been read.
    if (next == nullptr || (k + 1) % kMyListNodesPerBlock == 0) FreeMemoryNow(block);
    node = next;
  }
}
