// The levels of a depth-first walk, kept on the heap instead of the thread's stack: a walk of the
// deepest tree that the path-length rule allows (about 2,000 levels) takes no more of the
// caller's stack than a walk of one level.
#pragma once

#include <stdlib.h>

#include <new>
#include <utility>

namespace qen {

// A stack of `Level` records, each in a heap block of its own, so that a level stays where it is
// (and references to it stay good) while deeper levels come and go. Owned by one walk.
template <class Level>
class LevelStack {
 public:
  LevelStack() = default;
  LevelStack(const LevelStack&) = delete;
  LevelStack& operator=(const LevelStack&) = delete;
  ~LevelStack() {
    while (!empty()) Pop();
  }

  bool empty() const { return top_ == nullptr; }
  Level& top() const { return top_->level; }

  // Pushes a level made from `args`. Null, with nothing pushed, when the heap refused: `args` are
  // then untouched (they are only forwarded, and a level is made from them once its block is had).
  template <class... Args>
  Level* Push(Args&&... args) {
    void* block = malloc(sizeof(Node));
    if (block == nullptr) return nullptr;
    top_ = new (block) Node(top_, std::forward<Args>(args)...);
    return &top_->level;
  }

  void Pop() {
    Node* node = top_;
    top_ = node->below;
    node->~Node();
    free(node);
  }

 private:
  struct Node {
    template <class... Args>
    explicit Node(Node* below_node, Args&&... args)
        : below(below_node), level(std::forward<Args>(args)...) {}
    Node* below;
    Level level;
  };

  Node* top_ = nullptr;
};

}  // namespace qen
