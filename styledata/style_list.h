// MyListData: the singly linked list of host objects that holds the runs of a style list. A list
// is a pointer to its first node; each node owns one reference to its object.
//
// Nodes are carved from blocks of kMyListNodesPerBlock, each block taken zero-filled with
// AllocateClearMemory and given back whole with FreeMemoryNow, so that a decoder allocates once
// per block rather than once per run. A list is only ever built by appending: its node k
// (counting from 0) is slot k mod kMyListNodesPerBlock of one of its blocks, and the first slot
// of a block is the block's own address.
#pragma once

#include <cstdint>

#include "plugin/host_services.h"

struct MyListData {
  MyListData *next;
  REALobject object;
};

constexpr int32_t kMyListNodesPerBlock = 32;

// The caller's record of a list's end, which lets it append without walking the list: the last
// node and the number of nodes. A null `last` means "not known", and appending then finds the end
// by walking from the head; it is updated on success.
struct MyListEnd {
  MyListData *last = nullptr;
  int32_t length = 0;
};

// Appends a node holding a new reference to `object` at the tail. False, with nothing changed,
// for a nil object or when no node can be allocated.
bool MyListAppend(MyListData *&list, MyListEnd &end, REALobject object);
bool MyListAppend(MyListData *&list, REALobject object);
// MyListAdopt's way where the list's end is not known yet or its last block is full.
bool MyListAdoptInNewSlot(MyListData *&list, MyListEnd &end, REALobject object);

// As MyListAppend, but the node takes over the caller's own reference to `object` instead of
// taking one more: on success the caller no longer holds it; on failure it still does. In line,
// since a decoder adopts every run: 31 appends in 32 go to the next slot of the last block with
// no call.
inline bool MyListAdopt(MyListData *&list, MyListEnd &end, REALobject object) {
  if (object == nullptr || end.last == nullptr || end.length % kMyListNodesPerBlock == 0)
    return MyListAdoptInNewSlot(list, end, object);
  MyListData *node = end.last + 1;
  node->object = object;
  node->next = nullptr;
  end.last->next = node;
  end.last = node;
  ++end.length;
  return true;
}

// The node `steps` nodes after `from` (`from` itself for 0), or null when the list ends first.
MyListData *MyListNodeAfter(MyListData *from, int32_t steps);

// The object at the 0-based index with a new reference for the caller, or nil for a negative
// index and one past the end.
REALobject MyListGet(MyListData *list, int32_t index);

// Releases every node's object and frees the blocks; `list` ends nil.
void MyListFree(MyListData *&list);
