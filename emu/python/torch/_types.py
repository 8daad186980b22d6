"""dtype, device and Size of the emulated torch."""


class dtype:
    __module__ = "torch"
    __slots__ = ("_name", "itemsize", "is_floating_point")

    def __init__(self, name, itemsize, is_floating_point):
        self._name = name
        self.itemsize = itemsize
        self.is_floating_point = is_floating_point

    def __repr__(self):
        return "torch." + self._name

    def __reduce__(self):
        # Pickled by reference, as the global torch.<name>.
        return self._name


uint8 = dtype("uint8", 1, False)
float16 = dtype("float16", 2, True)
bfloat16 = dtype("bfloat16", 2, True)
float32 = dtype("float32", 4, True)
DTYPES = (uint8, float16, bfloat16, float32)


class device:
    __module__ = "torch"
    __slots__ = ("type", "index")

    def __init__(self, value, index=None):
        if isinstance(value, device):
            value, index = value.type, value.index if index is None else index
        if type(value) is int:
            value, index = "cuda", value
        if not isinstance(value, str):
            raise TypeError("device() takes a string, a device or an int, not %r" % (value,))
        kind, sep, number = value.partition(":")
        if sep:
            if index is not None:
                raise RuntimeError("device %r already has an index" % value)
            if not number.isdigit():
                raise RuntimeError("Invalid device string: %r" % value)
            index = int(number)
        if kind not in ("cuda", "cpu"):
            raise RuntimeError("Expected one of cpu, cuda device type at start of device "
                               "string: %s" % value)
        if index is not None and (type(index) is not int or index < 0):
            raise RuntimeError("Device index must not be negative")
        self.type = kind
        self.index = index

    def __eq__(self, other):
        return isinstance(other, device) and (self.type, self.index) == (other.type, other.index)

    def __hash__(self):
        return hash((self.type, self.index))

    def __str__(self):
        return self.type if self.index is None else "%s:%d" % (self.type, self.index)

    def __repr__(self):
        if self.index is None:
            return "device(type=%r)" % self.type
        return "device(type=%r, index=%d)" % (self.type, self.index)


class Size(tuple):
    __module__ = "torch"
    __slots__ = ()

    def numel(self):
        n = 1
        for s in self:
            n *= s
        return n

    def __repr__(self):
        return "torch.Size([%s])" % ", ".join(str(s) for s in self)
