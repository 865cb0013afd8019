/* The interpreter's floor: module functions and methods that take 0 to 5 arguments and do
   nothing, called through the same fast-call convention as the modules under test. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *noop(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
  (void)self; (void)args; (void)nargs;
  Py_RETURN_NONE;
}

#define NOOP_ENTRY(n) {"f" #n, (PyCFunction)(void (*)(void))noop, METH_FASTCALL, NULL}
static PyMethodDef noop_functions[] = {
    NOOP_ENTRY(0), NOOP_ENTRY(1), NOOP_ENTRY(2), NOOP_ENTRY(3), NOOP_ENTRY(4), NOOP_ENTRY(5),
    {NULL, NULL, 0, NULL}};

#define NOOP_METHOD(n) {"m" #n, (PyCFunction)(void (*)(void))noop, METH_FASTCALL, NULL}
static PyMethodDef noop_methods[] = {
    NOOP_METHOD(0), NOOP_METHOD(1), NOOP_METHOD(2), NOOP_METHOD(3), NOOP_METHOD(4), NOOP_METHOD(5),
    {NULL, NULL, 0, NULL}};

static PyTypeObject Noop_Type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "_noop.Noop",
    .tp_basicsize = sizeof(PyObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = noop_methods,
    .tp_new = PyType_GenericNew,
};

static struct PyModuleDef noop_module = {PyModuleDef_HEAD_INIT, "_noop", NULL, -1, noop_functions};

PyMODINIT_FUNC PyInit__noop(void) {
  if (PyType_Ready(&Noop_Type) < 0) return NULL;
  PyObject *m = PyModule_Create(&noop_module);
  if (m == NULL) return NULL;
  if (PyModule_AddObjectRef(m, "Noop", (PyObject *)&Noop_Type) < 0) {
    Py_DECREF(m);
    return NULL;
  }
  return m;
}
