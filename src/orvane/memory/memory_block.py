"""Stand-in for the product's memory block type, which lives outside these modules."""


class MemoryBlock:
    pass
