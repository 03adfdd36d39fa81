// Singly linked chains whose nodes carry a `next` pointer. Not locked: a chain belongs to its builder.
#pragma once

namespace lw::foundation {

// Appends `node` to the chain at *head (it becomes the head when the chain is empty); returns the node.
template <typename Node>
Node* ChainAppend(Node** head, Node* node) {
  if (*head == nullptr) {
    *head = node;
    return node;
  }
  Node* last = *head;
  while (last->next != nullptr) last = last->next;
  last->next = node;
  return node;
}

// The first node from `first` on whose `key` equals `key`, or null.
template <typename Node, typename Key>
Node* ChainFind(Node* first, const Key& key) {
  for (Node* n = first; n != nullptr; n = n->next) {
    if (n->key == key) return n;
  }
  return nullptr;
}

}  // namespace lw::foundation
