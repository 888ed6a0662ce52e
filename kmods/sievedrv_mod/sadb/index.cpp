#include "sadb/index.h"

namespace sievedrv_mod {

namespace {

bool red(const tree_node* n) { return n && (n->colour & kTreeRed); }
void set_red(tree_node* n, bool r) { n->colour = r ? (n->colour | kTreeRed) : (n->colour & ~kTreeRed); }
tree_node*& link(tree_node* n, int dir) { return dir ? n->right : n->left; }

// The child bits follow the children's colours.
void refresh(tree_node* n) {
  if (!n) return;
  n->colour = (n->colour & kTreeRed) | (red(n->left) ? kTreeLeftRed : 0) | (red(n->right) ? kTreeRightRed : 0);
}
void touch(tree_node* n) {
  if (!n) return;
  refresh(n->left);
  refresh(n->right);
  refresh(n);
}

tree_node* single(tree_node* root, int dir) {
  tree_node* save = link(root, !dir);
  link(root, !dir) = link(save, dir);
  link(save, dir) = root;
  set_red(root, true);
  set_red(save, false);
  touch(save);
  return save;
}

tree_node* twice(tree_node* root, int dir) {
  link(root, !dir) = single(link(root, !dir), !dir);
  return single(root, dir);
}

bool equal(tree_gt gt, tree_lt lt, const tree_node* n, const void* key) { return !gt(n, key) && !lt(key, n); }

}  // namespace

tree_node* tree_find(tree_gt gt, tree_lt lt, tree_node* root, const void* key) {
  while (root) {
    if (gt(root, key))
      root = root->left;
    else if (lt(key, root))
      root = root->right;
    else
      return root;
  }
  return nullptr;
}

tree_node* tree_insert(tree_gt gt, tree_lt lt, tree_node** root, tree_node* node, const void* key) {
  if (tree_node* found = tree_find(gt, lt, *root, key)) return found;
  node->left = node->right = nullptr;
  node->colour = kTreeRed;
  if (!*root) {
    *root = node;
    set_red(node, false);
    return node;
  }
  tree_node head{nullptr, *root, 0};
  tree_node *g = nullptr, *t = &head, *p = nullptr, *q = *root;
  int dir = 0, last = 0;
  for (;;) {
    if (!q) {
      link(p, dir) = q = node;
    } else if (red(q->left) && red(q->right)) {
      set_red(q, true);
      set_red(q->left, false);
      set_red(q->right, false);
    }
    if (red(q) && red(p)) {
      const int dir2 = t->right == g;
      link(t, dir2) = q == link(p, last) ? single(g, !last) : twice(g, !last);
      touch(link(t, dir2));
    }
    touch(q);
    touch(p);
    if (t != &head) touch(t);
    if (q == node) break;
    last = dir;
    dir = lt(key, q) ? 1 : 0;
    if (g) t = g;
    g = p;
    p = q;
    q = link(q, dir);
  }
  *root = head.right;
  set_red(*root, false);
  touch(*root);
  return node;
}

tree_node* tree_remove(tree_gt gt, tree_lt lt, tree_node** root, const void* key) {
  if (!*root) return nullptr;
  tree_node head{nullptr, *root, 0};
  tree_node *q = &head, *p = nullptr, *g = nullptr, *f = nullptr;
  int dir = 1;
  while (link(q, dir)) {
    const int last = dir;
    g = p;
    p = q;
    q = link(q, dir);
    const bool eq = equal(gt, lt, q, key);
    dir = eq ? 0 : (lt(key, q) ? 1 : 0);
    if (eq) f = q;
    // Push a red node down ahead of the descent.
    if (!red(q) && !red(link(q, dir))) {
      if (red(link(q, !dir))) {
        p = link(p, last) = single(q, dir);
        touch(p);
      } else {
        tree_node* s = link(p, !last);
        if (s) {
          if (!red(link(s, !last)) && !red(link(s, last))) {
            set_red(p, false);
            set_red(s, true);
            set_red(q, true);
          } else {
            const int dir2 = g->right == p;
            if (red(link(s, last)))
              link(g, dir2) = twice(p, last);
            else
              link(g, dir2) = single(p, last);
            tree_node* top = link(g, dir2);
            set_red(q, true);
            set_red(top, true);
            set_red(top->left, false);
            set_red(top->right, false);
            touch(top);
            touch(g);
          }
          touch(s);
        }
      }
    }
    touch(q);
    touch(p);
    if (g) touch(g);
  }
  tree_node* removed = nullptr;
  if (f) {
    // q is the bottom node: unlink it and let it take the found node's place.
    link(p, p->right == q) = link(q, q->left == nullptr);
    touch(p);
    if (q != f) {
      tree_node* parent = &head;
      int side = 1;
      while (link(parent, side) != f) {
        parent = link(parent, side);
        side = gt(parent, key) ? 0 : 1;
      }
      q->left = f->left;
      q->right = f->right;
      q->colour = f->colour;
      link(parent, side) = q;
      touch(q);
      if (parent != &head) touch(parent);
    }
    removed = f;
  }
  *root = head.right;
  if (*root) {
    set_red(*root, false);
    touch(*root);
  }
  return removed;
}

int tree_walk_equal(tree_gt gt, tree_lt lt, tree_node* root, const void* key, int (*visit)(tree_node* node, void* ctx),
                    void* ctx) {
  // An explicit stack: equal nodes may sit on both sides of the first one found.
  tree_node* stack[256];
  int depth = 0;
  tree_node* n = tree_find(gt, lt, root, key);
  if (n) stack[depth++] = n;
  while (depth > 0) {
    n = stack[--depth];
    if (!n) continue;
    if (gt(n, key)) {
      if (depth < 256) stack[depth++] = n->left;
    } else if (lt(key, n)) {
      if (depth < 256) stack[depth++] = n->right;
    } else {
      if (int r = visit(n, ctx)) return r;
      if (depth < 255) {
        stack[depth++] = n->left;
        stack[depth++] = n->right;
      }
    }
  }
  return 0;
}

}  // namespace sievedrv_mod
