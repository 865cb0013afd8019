/* The interpreter's floor: module functions and methods that take 0 to 5 arguments and do
   nothing, called through the same fast-call convention as the modules under test; a counter
   whose increment is a plain METH_NOARGS method; and, when valgrind's headers are present, the
   client requests that let the instruction-count mode measure only the loops it runs. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define NOOP_HAVE_CALLGRIND 1
#endif
#endif

static PyObject *noop(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  (void)self; (void)args; (void)nargs;
  Py_RETURN_NONE;
}

static PyObject *noop_kw(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
  (void)self; (void)args; (void)nargs; (void)kwnames;
  Py_RETURN_NONE;
}

/* Callgrind control: start(): begin instrumenting; zero(): reset the counts; dump(label):
   write the counts since the last zero. No-ops outside valgrind or without its headers. */
static PyObject *cg_start(PyObject *self, PyObject *unused) {
  (void)self; (void)unused;
#ifdef NOOP_HAVE_CALLGRIND
  CALLGRIND_START_INSTRUMENTATION;
#endif
  Py_RETURN_NONE;
}

static PyObject *cg_zero(PyObject *self, PyObject *unused) {
  (void)self; (void)unused;
#ifdef NOOP_HAVE_CALLGRIND
  CALLGRIND_ZERO_STATS;
#endif
  Py_RETURN_NONE;
}

static PyObject *cg_dump(PyObject *self, PyObject *label) {
  (void)self;
  const char *text = PyUnicode_AsUTF8(label);
  if (text == NULL) return NULL;
#ifdef NOOP_HAVE_CALLGRIND
  CALLGRIND_DUMP_STATS_AT(text);
#endif
  Py_RETURN_NONE;
}

static PyObject *cg_available(PyObject *self, PyObject *unused) {
  (void)self; (void)unused;
#ifdef NOOP_HAVE_CALLGRIND
  return PyBool_FromLong(RUNNING_ON_VALGRIND);
#else
  Py_RETURN_FALSE;
#endif
}

#define NOOP_ENTRY(n) {"f" #n, (PyCFunction)(void (*)(void))noop, METH_FASTCALL, NULL}
static PyMethodDef noop_functions[] = {
    NOOP_ENTRY(0), NOOP_ENTRY(1), NOOP_ENTRY(2), NOOP_ENTRY(3), NOOP_ENTRY(4), NOOP_ENTRY(5),
    {"callgrind_start", cg_start, METH_NOARGS, NULL},
    {"callgrind_zero", cg_zero, METH_NOARGS, NULL},
    {"callgrind_dump", cg_dump, METH_O, NULL},
    {"on_valgrind", cg_available, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL}};

#define NOOP_METHOD(n) {"m" #n, (PyCFunction)(void (*)(void))noop, METH_FASTCALL, NULL}
static PyMethodDef noop_methods[] = {
    NOOP_METHOD(0), NOOP_METHOD(1), NOOP_METHOD(2), NOOP_METHOD(3), NOOP_METHOD(4), NOOP_METHOD(5),
    {"mk", (PyCFunction)(void (*)(void))noop_kw, METH_FASTCALL | METH_KEYWORDS, NULL},
    {NULL, NULL, 0, NULL}};

static PyTypeObject Noop_Type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "_noop.Noop",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = noop_methods,
    .tp_new = PyType_GenericNew,
};

/* The plain built-in doing what AtomicCounter.increment() does: one atomic add, the new value
   boxed. */
typedef struct {
  PyObject_HEAD
  long long value;
} PlainCounter;

static PyObject *plain_increment(PyObject *self, PyObject *unused) {
  (void)unused;
  long long v = __atomic_add_fetch(&((PlainCounter *)self)->value, 1, __ATOMIC_SEQ_CST);
  return PyLong_FromLongLong(v);
}

static PyMethodDef plain_counter_methods[] = {
    {"increment", plain_increment, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL}};

static PyTypeObject PlainCounter_Type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "_noop.PlainCounter",
    .tp_basicsize = sizeof(PlainCounter),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = plain_counter_methods,
    .tp_new = PyType_GenericNew,
};

static struct PyModuleDef noop_module = {PyModuleDef_HEAD_INIT, "_noop", NULL, -1, noop_functions};

PyMODINIT_FUNC PyInit__noop(void) {
  if (PyType_Ready(&Noop_Type) < 0 || PyType_Ready(&PlainCounter_Type) < 0) return NULL;
  PyObject *m = PyModule_Create(&noop_module);
  if (m == NULL) return NULL;
  if (PyModule_AddObjectRef(m, "Noop", (PyObject *)&Noop_Type) < 0 ||
      PyModule_AddObjectRef(m, "PlainCounter", (PyObject *)&PlainCounter_Type) < 0) {
    Py_DECREF(m);
    return NULL;
  }
  return m;
}
