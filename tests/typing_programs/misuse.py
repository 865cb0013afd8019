"""Misuses that both checkers must report, each on a line marked `# error`."""
from orvane.gpu import vramwise
from orvane.memory.spanrest import FastRedBlackTree
from orvane.memory.synchrel import LockFreeStatistics
from orvane.plugins.analyzer import tasksift


class Block:
    size = 0


tree = FastRedBlackTree[Block]()
tree.insert(8, "not a block")  # error
size, block = tree.remove_ge(8)
block.size  # error
name: str = tree.get_stats()["height"]  # error
LockFreeStatistics().get_snapshot()["no_such_key"]  # error
tasksift.score_indicators(None, "f")  # error
vramwise.estimate_allocation_bytes(None, 4)  # error
