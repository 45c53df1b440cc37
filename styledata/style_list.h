// MyListData: the singly linked list of host objects that holds the runs of a style list. A list
// is a pointer to its first node; each node owns one reference to its object.
#pragma once

#include <cstdint>

#include "plugin/host_services.h"

struct MyListData {
  MyListData *next;
  REALobject object;
};

// Appends a node holding a new reference to `object` at the tail. False, with nothing changed,
// for a nil object or when no node can be allocated. `tail` is the caller's record of the last
// node: null means "not known" and the tail is found by walking from the head; it is updated on
// success, so a caller that keeps it appends without walking.
bool MyListAppend(MyListData *&list, MyListData *&tail, REALobject object);
bool MyListAppend(MyListData *&list, REALobject object);
// As MyListAppend, but the node takes over the caller's own reference to `object` instead of
// taking one more: on success the caller no longer holds it; on failure it still does.
bool MyListAdopt(MyListData *&list, MyListData *&tail, REALobject object);

// The node `steps` nodes after `from` (`from` itself for 0), or null when the list ends first.
MyListData *MyListNodeAfter(MyListData *from, int32_t steps);

// The object at the 0-based index with a new reference for the caller, or nil for a negative
// index and one past the end.
REALobject MyListGet(MyListData *list, int32_t index);

// Releases every node's object and frees the nodes; `list` ends nil.
void MyListFree(MyListData *&list);
