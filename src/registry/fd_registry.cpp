// The open-descriptor registry: caller-headed singly linked lists of nodes named by hash(path).
#include <stdlib.h>
#include <string.h>

#include "Qen_utils.h"
#include "platform/log.h"

void Qen_UtilsAdd_toFdList(Qen_UtilsFdNode** head, int fd, const char* path, const void* info) {
  if (head == nullptr || path == nullptr || info == nullptr) return;
  auto* node = static_cast<Qen_UtilsFdNode*>(calloc(1, sizeof(Qen_UtilsFdNode)));
  if (node == nullptr) return;  // nothing is recorded; the list stays as it was
  node->fd = fd;
  memcpy(node->path, path, strnlen(path, QEN_PATH_MAX));
  memcpy(node->info, info, QEN_FD_NODE_INFO_SIZE);
  node->pathHash = hash(path);
  if (*head == nullptr) {
    *head = node;
    return;
  }
  Qen_UtilsFdNode* last = *head;
  for (Qen_UtilsFdNode* n = *head; n != nullptr; n = n->next) {
    if (n->pathHash != 0 && n->pathHash == node->pathHash) {
      QEN_LOG("Duplicate  = %s, path = %s", n->path, path);
    }
    last = n;
  }
  last->next = node;
}

void Qen_UtilsRemove_MountPath(Qen_UtilsFdNode** head, const char* path) {
  if (head == nullptr || path == nullptr) return;
  const uint32_t h = hash(path);
  Qen_UtilsFdNode** link = head;
  while (*link != nullptr) {
    Qen_UtilsFdNode* n = *link;
    if (n->pathHash == h) {
      *link = n->next;
      free(n);
    } else {
      link = &n->next;
    }
  }
}

void Qen_UtilsClose_allOpenFds(Qen_UtilsFdNode** head) {
  if (head == nullptr) return;
  Qen_UtilsFdNode* n = *head;
  while (n != nullptr) {
    Qen_UtilsFdNode* next = n->next;
    free(n);
    n = next;
  }
  // The head would otherwise still name the released first node.
  *head = nullptr;
}

void Qen_UtilsPrint_allOpenFds(Qen_UtilsFdNode* node) {
  // A walk to the last node; it writes nothing and changes nothing.
  for (volatile Qen_UtilsFdNode* n = node; n != nullptr; n = n->next) {
  }
}
