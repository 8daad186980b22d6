/*
 * Builds a Python callable that unpickles bytes under a fixed set of rules. The embedded Python
 * source is run in a fresh namespace, and its make() is called with the pairs of
 * kUnpickleAllowList. make() fills a 256-entry opcode table in three passes: each code refuses,
 * then the listed opcodes get the stock handlers, then seven of those get handlers that check
 * their target first. find_class records the classes it resolves in a list kept per unpickler, and
 * NEWOBJ and BUILD accept only classes on that list, so a stream has to name an allowed class
 * before it can create or fill an instance.
 */
#include "server/src/registry/restricted_unpickler.h"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace nimbra::server::registry {
namespace {

// Built on the pure-Python unpickler, whose opcode table can be replaced as a
// whole: every opcode not listed in ALLOWED refuses itself by name.
constexpr const char* kSource = R"py(
import importlib
import io
import pickle

ALLOWED_OPCODES = (
    "PROTO", "FRAME", "STOP", "MARK", "POP", "POP_MARK", "DUP",
    "NONE", "NEWTRUE", "NEWFALSE",
    "INT", "BININT", "BININT1", "BININT2", "LONG", "LONG1", "LONG4", "FLOAT", "BINFLOAT",
    "STRING", "BINSTRING", "SHORT_BINSTRING",
    "BINBYTES", "SHORT_BINBYTES", "BINBYTES8", "BYTEARRAY8",
    "UNICODE", "BINUNICODE", "SHORT_BINUNICODE", "BINUNICODE8",
    "EMPTY_TUPLE", "TUPLE", "TUPLE1", "TUPLE2", "TUPLE3",
    "EMPTY_LIST", "LIST", "APPEND", "APPENDS",
    "EMPTY_DICT", "DICT", "SETITEM", "SETITEMS",
    "EMPTY_SET", "ADDITEMS", "FROZENSET",
    "PUT", "BINPUT", "LONG_BINPUT", "MEMOIZE", "GET", "BINGET", "LONG_BINGET",
    "GLOBAL", "STACK_GLOBAL", "NEWOBJ", "BUILD",
)


def _opcode_names():
    names = {}
    for name, value in vars(pickle).items():
        if name.isupper() and isinstance(value, bytes) and len(value) == 1:
            names[value[0]] = name
    return names


def make(allowed_globals):
    allowed_globals = frozenset(allowed_globals)
    names = _opcode_names()
    Error = pickle.UnpicklingError

    def refuse(code):
        def refused(self):
            raise Error("pickle opcode %s is not allowed" % names.get(code, "0x%02x" % code))
        return refused

    def checked_target(self, kind, op):
        target = self.stack[-1]
        if type(target) is not kind:
            raise Error("pickle opcode %s on a %s is not allowed" % (op, type(target).__name__))
        return target

    def load_append(self):
        value = self.stack.pop()
        checked_target(self, list, "APPEND").append(value)

    def load_appends(self):
        items = self.pop_mark()
        checked_target(self, list, "APPENDS").extend(items)

    def load_setitem(self):
        value = self.stack.pop()
        key = self.stack.pop()
        checked_target(self, dict, "SETITEM")[key] = value

    def load_setitems(self):
        items = self.pop_mark()
        target = checked_target(self, dict, "SETITEMS")
        for i in range(0, len(items), 2):
            target[items[i]] = items[i + 1]

    def load_additems(self):
        items = self.pop_mark()
        checked_target(self, set, "ADDITEMS").update(items)

    def load_newobj(self):
        args = self.stack.pop()
        cls = self.stack.pop()
        if not any(cls is c for c in self.classes) or type(args) is not tuple:
            raise Error("pickle opcode NEWOBJ on a %s is not allowed" % type(cls).__name__)
        self.append(cls.__new__(cls, *args))

    def load_build(self):
        state = self.stack.pop()
        inst = self.stack[-1]
        cls = type(inst)
        if not any(cls is c for c in self.classes) or "__setstate__" not in vars(cls):
            raise Error("pickle opcode BUILD on a %s is not allowed" % cls.__name__)
        inst.__setstate__(state)

    table = {code: refuse(code) for code in range(256)}
    for name in ALLOWED_OPCODES:
        code = getattr(pickle, name)[0]
        table[code] = pickle._Unpickler.dispatch[code]
    for name, handler in (("APPEND", load_append), ("APPENDS", load_appends),
                          ("SETITEM", load_setitem), ("SETITEMS", load_setitems),
                          ("ADDITEMS", load_additems), ("NEWOBJ", load_newobj),
                          ("BUILD", load_build)):
        table[getattr(pickle, name)[0]] = handler

    class RestrictedUnpickler(pickle._Unpickler):
        dispatch = table

        def __init__(self, data):
            super().__init__(io.BytesIO(data), fix_imports=False)
            self.classes = []

        def find_class(self, module, name):
            if (module, name) not in allowed_globals:
                raise Error("pickle global %s.%s is not allowed" % (module, name))
            found = getattr(importlib.import_module(module), name)
            if isinstance(found, type):
                self.classes.append(found)
            return found

        def persistent_load(self, pid):
            raise Error("pickle persistent ids are not allowed")

    def loads(data):
        if type(data) is not bytes:
            raise TypeError("handle bytes expected")
        return RestrictedUnpickler(data).load()

    return loads
)py";

}  // namespace

// Each failing step returns an empty PyRef and leaves the Python exception pending, while the
// PyRefs made so far release their objects. Nothing is cached: a call runs the source again, so a
// caller that loads often should keep the result.
python::PyRef make_restricted_loads() {
  // Serves as the module namespace of the source. The functions defined there hold a reference to
  // it, so it lives on with the returned callable after this PyRef is gone.
  python::PyRef globals(PyDict_New());
  if (!globals) return {};
  // The source's import statements and names such as frozenset and isinstance are looked up
  // through this entry. PyEval_GetBuiltins lends its reference and the dictionary takes its own.
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) return {};
  // The same dictionary is passed as globals and locals, so top-level definitions land where
  // functions look up globals. With separate locals, make() would not find _opcode_names or
  // ALLOWED_OPCODES. Py_file_input yields None, so only null or not matters here.
  python::PyRef ran(PyRun_String(kSource, Py_file_input, globals.get(), globals.get()));
  if (!ran) return {};
  python::PyRef allowed(PyTuple_New(static_cast<Py_ssize_t>(kUnpickleAllowList.size())));
  if (!allowed) return {};
  for (std::size_t i = 0; i < kUnpickleAllowList.size(); ++i) {
    const PickleGlobal& g = kUnpickleAllowList[i];
    // A string_view need not end in a null byte, so the lengths go along: 12 and 14 for
    // nimbo_client and CudaIPCWrapper. The # formats read them as Py_ssize_t, hence the casts and
    // PY_SSIZE_T_CLEAN before Python.h. The pair must be a tuple of two strings, because
    // find_class looks up (module, name).
    PyObject* pair = Py_BuildValue("(s#s#)", g.module.data(), static_cast<Py_ssize_t>(g.module.size()),
                                   g.name.data(), static_cast<Py_ssize_t>(g.name.size()));
    // Returning with a partly filled tuple is fine: its release drops the pairs already stored and
    // skips the slots that are still null.
    if (pair == nullptr) return {};
    PyTuple_SET_ITEM(allowed.get(), static_cast<Py_ssize_t>(i), pair);  // steals
  }
  PyObject* make = PyDict_GetItemString(globals.get(), "make");  // borrowed
  // PyDict_GetItemString sets no exception for a missing key, so one is set here to keep the rule
  // that a null result has an exception pending.
  if (make == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "restricted unpickler source defines no make()");
    return {};
  }
  // make() copies the pairs into a frozenset, so the tuple can go afterwards. If the call raises,
  // the PyRef is empty and the exception stays pending.
  return python::PyRef(PyObject_CallOneArg(make, allowed.get()));
}

}  // namespace nimbra::server::registry
