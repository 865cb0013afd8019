"""A plain-Python model of the free-block tree: the same red-black algorithms (insert fix-up,
rotations, promotion, removal without sentinel and its fix-up from an empty position), so that
shapes, distribution order and heights can be compared with the native tree."""

RED, BLACK = 0, 1


class Node:
    __slots__ = ("size", "blocks", "color", "parent", "left", "right")

    def __init__(self, size, block):
        self.size = size
        self.blocks = [block]  # head block first, then the chain newest first
        self.color = RED
        self.parent = self.left = self.right = None


def _black(n):
    return n is None or n.color == BLACK


class TreeModel:
    def __init__(self):
        self.root = None
        self.count = 0
        self.stats = dict(total_blocks=0, total_insertions=0, total_deletions=0, total_searches=0,
                          bucket_hits=0, tree_hits=0, operation_count=0)

    # -- lookups
    def _find(self, size):
        n = self.root
        while n is not None and n.size != size:
            n = n.left if size < n.size else n.right
        return n

    def _best(self, size):
        best, n = None, self.root
        while n is not None:
            if n.size >= size:
                if best is None or n.size < best.size:
                    best = n
                n = n.left
            else:
                n = n.right
        return best

    # -- rotations
    def _rotate_left(self, x):
        y = x.right
        x.right = y.left
        if y.left is not None:
            y.left.parent = x
        y.parent = x.parent
        if x.parent is None:
            self.root = y
        elif x is x.parent.left:
            x.parent.left = y
        else:
            x.parent.right = y
        y.left = x
        x.parent = y

    def _rotate_right(self, x):
        y = x.left
        x.left = y.right
        if y.right is not None:
            y.right.parent = x
        y.parent = x.parent
        if x.parent is None:
            self.root = y
        elif x is x.parent.right:
            x.parent.right = y
        else:
            x.parent.left = y
        y.right = x
        x.parent = y

    # -- insert
    def insert(self, size, block):
        head = self._find(size)
        if head is not None:
            head.blocks.insert(1, block)
        else:
            z = Node(size, block)
            if self.root is None:
                z.color = BLACK
                self.root = z
            else:
                p, n = None, self.root
                while n is not None:
                    p = n
                    n = n.left if size < n.size else n.right
                z.parent = p
                if size < p.size:
                    p.left = z
                else:
                    p.right = z
                self._fixup_insert(z)
        self.count += 1
        for k in ("total_blocks", "total_insertions", "operation_count"):
            self.stats[k] += 1
        return True

    def _fixup_insert(self, z):
        while z.parent is not None and z.parent.color == RED:
            p, g = z.parent, z.parent.parent
            if p is g.right:
                u = g.left
                if u is not None and u.color == RED:
                    p.color = u.color = BLACK
                    g.color = RED
                    z = g
                    continue
                if z is p.left:
                    z = p
                    self._rotate_right(z)
                z.parent.color = BLACK
                z.parent.parent.color = RED
                self._rotate_left(z.parent.parent)
            else:
                u = g.right
                if u is not None and u.color == RED:
                    p.color = u.color = BLACK
                    g.color = RED
                    z = g
                    continue
                if z is p.right:
                    z = p
                    self._rotate_left(z)
                z.parent.color = BLACK
                z.parent.parent.color = RED
                self._rotate_right(z.parent.parent)
        self.root.color = BLACK

    # -- removal
    def _transplant(self, u, v):
        if u.parent is None:
            self.root = v
        elif u is u.parent.left:
            u.parent.left = v
        else:
            u.parent.right = v
        if v is not None:
            v.parent = u.parent

    def _delete_node(self, z):
        removed = z.color
        if z.left is None:
            x, xp = z.right, z.parent
            self._transplant(z, z.right)
        elif z.right is None:
            x, xp = z.left, z.parent
            self._transplant(z, z.left)
        else:
            y = z.right
            while y.left is not None:
                y = y.left
            removed = y.color
            x = y.right
            if y.parent is not z:
                xp = y.parent
                self._transplant(y, y.right)
                y.right = z.right
                if y.right is not None:
                    y.right.parent = y
            else:
                xp = y
                if x is not None:
                    x.parent = y
            self._transplant(z, y)
            y.left = z.left
            if y.left is not None:
                y.left.parent = y
            y.color = z.color
        if removed == BLACK:
            self._fixup_delete(x, xp)

    def _fixup_delete(self, x, p):
        while x is not self.root and _black(x):
            if x is not p.left:
                w = p.left
                if w is None:
                    x, p = p, p.parent
                    continue
                if w.color == RED:
                    w.color, p.color = BLACK, RED
                    self._rotate_right(p)
                    w = p.left
                    if w is None:
                        x, p = p, p.parent
                        continue
                if _black(w.left) and _black(w.right):
                    w.color = RED
                    x, p = p, p.parent
                    continue
                if _black(w.left):
                    if w.right is not None:
                        w.right.color = BLACK
                    w.color = RED
                    self._rotate_left(w)
                    w = p.left
                w.color, p.color = p.color, BLACK
                if w.left is not None:
                    w.left.color = BLACK
                self._rotate_right(p)
                x = self.root
                p = x.parent
            else:
                w = p.right
                if w is None:
                    x, p = p, p.parent
                    continue
                if w.color == RED:
                    w.color, p.color = BLACK, RED
                    self._rotate_left(p)
                    w = p.right
                    if w is None:
                        x, p = p, p.parent
                        continue
                if _black(w.left) and _black(w.right):
                    w.color = RED
                    x, p = p, p.parent
                    continue
                if _black(w.right):
                    if w.left is not None:
                        w.left.color = BLACK
                    w.color = RED
                    self._rotate_right(w)
                    w = p.right
                w.color, p.color = p.color, BLACK
                if w.right is not None:
                    w.right.color = BLACK
                self._rotate_left(p)
                x = self.root
                p = x.parent
        if x is not None:
            x.color = BLACK

    def _take_head(self, node):
        block = node.blocks.pop(0)  # promotion moves the newest chain entry into the head
        if not node.blocks:
            self._delete_node(node)
        self.count -= 1
        self.stats["total_blocks"] -= 1
        self.stats["total_deletions"] += 1
        return block

    def delete(self, size, block):
        if size < 0:
            return False
        node = self._find(size)
        if node is None:
            return False
        for i, b in enumerate(node.blocks):
            if b == block:
                if i == 0:
                    self._take_head(node)
                else:
                    del node.blocks[i]
                    self.count -= 1
                    self.stats["total_blocks"] -= 1
                    self.stats["total_deletions"] += 1
                return True
        return False

    def remove_ge(self, size):
        if size < 0:
            return (None, None)
        node = self._best(size)
        if node is None:
            return (None, None)
        actual = node.size
        return (actual, self._take_head(node))

    def find_best_fit(self, size):
        if size < 0:
            return None
        self.stats["total_searches"] += 1
        node = self._best(size)
        return None if node is None else node.blocks[0]

    def find_all_exact(self, size):
        if size < 0:
            return []
        self.stats["total_searches"] += 1
        node = self._find(size)
        return [] if node is None else list(node.blocks)

    def distribution(self):
        out = {}

        def walk(n):
            if n is not None:
                out[n.size] = len(n.blocks)
                walk(n.left)
                walk(n.right)

        walk(self.root)
        return out

    def height(self):
        def h(n):
            return 0 if n is None else 1 + max(h(n.left), h(n.right))

        return h(self.root)

    def check(self):
        def bh(n, lo, hi):
            if n is None:
                return 1
            assert (lo is None or n.size > lo) and (hi is None or n.size < hi)
            if n.color == RED:
                assert _black(n.left) and _black(n.right)
            a, b = bh(n.left, lo, n.size), bh(n.right, n.size, hi)
            assert a == b
            return a + (n.color == BLACK)

        assert self.root is None or self.root.color == BLACK
        bh(self.root, None, None)
