#pragma once
// The driver's ordered index: an intrusive red-black tree with top-down insertion and removal, no parent
// links and no allocation. The colour word holds 4 when the node is red, 2 when its left child is red, 1 when
// its right child is red; users keep 0xFFFFFFFF in it for a node that is in no index.
#include <cstdint>

namespace sievedrv_mod {

struct tree_node {
  tree_node* left;
  tree_node* right;
  uint32_t colour;
};

inline constexpr uint32_t kTreeRed = 4;
inline constexpr uint32_t kTreeLeftRed = 2;
inline constexpr uint32_t kTreeRightRed = 1;
inline constexpr uint32_t kTreeNotLinked = 0xFFFFFFFF;

// gt(node, key): the node orders after the key. lt(key, node): the key orders after the node.
using tree_gt = bool (*)(const tree_node* node, const void* key);
using tree_lt = bool (*)(const void* key, const tree_node* node);

// Inserts node under key; when a node equal to key is present the index is unchanged and that node returns.
tree_node* tree_insert(tree_gt gt, tree_lt lt, tree_node** root, tree_node* node, const void* key);
// Removes the node equal to key and returns it, or null.
tree_node* tree_remove(tree_gt gt, tree_lt lt, tree_node** root, const void* key);
tree_node* tree_find(tree_gt gt, tree_lt lt, tree_node* root, const void* key);
// Visits every node equal to key (indexes that keep duplicates); a nonzero visitor result stops the walk.
int tree_walk_equal(tree_gt gt, tree_lt lt, tree_node* root, const void* key, int (*visit)(tree_node* node, void* ctx),
                    void* ctx);

}  // namespace sievedrv_mod
