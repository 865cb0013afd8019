// What the tree holds, walked or released as a whole; shared by the methods, destruction and
// the collector's clearing.
#pragma once

#include <Python.h>

#include "orvane/memory/spanrest/free_block_tree.hpp"

namespace spanrest {

struct TreeObject;

// Empties the tree: detaches every record, frees the records, then releases the blocks (in
// the order left subtree, right subtree, chain, head), so a block's finaliser always meets an
// empty, consistent tree (design note 7). `stats` (stolen; may be null) replaces the statistics
// dict, with the native counts zeroed, once the tree is empty and before any block is released:
// Python code run by the releases (a finaliser, a fork from one) sees statistics that agree
// with the tree. Cannot fail: without memory for the list of blocks, each block is released as
// its detached record is freed.
void release_contents(TreeObject* t, PyObject* stats = nullptr);

// dist[size] = number of blocks, for every size of the subtree in pre-order. False with an
// exception set on failure.
bool collect_distribution(const RBNode* node, PyObject* dist);

}  // namespace spanrest
