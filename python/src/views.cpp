#include "views.hpp"

#include "call.hpp"
#include "nuvrel/numerics/alloc.hpp"

#include <cstdint>
#include <string>

namespace nuvrel::py::views {

std::string dtype_name(PyArray_Descr* d) {
  return text_or(Ref(PyObject_GetAttrString(reinterpret_cast<PyObject*>(d), "name")), "?");
}

std::string dtype_name(int typenum) {
  Ref d(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)));
  return d ? dtype_name(reinterpret_cast<PyArray_Descr*>(d.get())) : "?";
}

PyError expected_array(int typenum, int rank, PyArrayObject* given) {
  const std::string want = dtype_name(typenum);
  std::string text = (want.starts_with("int") ? "expected an " : "expected a ") + want + " array";
  if (rank != kAnyRank) text += " of rank " + std::to_string(rank);
  PyArray_Descr* d = PyArray_DESCR(given);
  // A byte-swapped dtype by its code (">f8"): its name is the native one's.
  std::string kind;
  if (PyArray_ISNOTSWAPPED(given)) {
    kind = dtype_name(d);
  } else {
    kind = text_or(Ref(PyObject_GetAttrString(reinterpret_cast<PyObject*>(d), "str")), "?");
  }
  text += ", got " + kind + " of rank " + std::to_string(PyArray_NDIM(given));
  return type_error(std::move(text));
}

namespace {

// The array at the end of a's chain of array bases.
PyArrayObject* chain_end(PyArrayObject* a) {
  for (PyObject* base = PyArray_BASE(a); base != nullptr && PyArray_Check(base); base = PyArray_BASE(a))
    a = reinterpret_cast<PyArrayObject*>(base);
  return a;
}

// The bytes a's elements reach from its data pointer, [first, end), or none
// (first == end) where it has no elements; false where its strides reach
// beyond the address space.
bool reach(PyArrayObject* a, std::uintptr_t& first, std::uintptr_t& end) {
  npy_intp lo = 0, hi = PyArray_ITEMSIZE(a);
  for (int k = 0; k < PyArray_NDIM(a); ++k) {
    if (PyArray_DIM(a, k) == 0) {
      first = end = 0;
      return true;
    }
    npy_intp r = 0;
    if (__builtin_mul_overflow(PyArray_STRIDE(a, k), PyArray_DIM(a, k) - 1, &r)) return false;
    if (__builtin_add_overflow(r < 0 ? lo : hi, r, r < 0 ? &lo : &hi)) return false;
  }
  const auto at = reinterpret_cast<std::uintptr_t>(PyArray_DATA(a));
  if (lo < 0 && at < static_cast<std::uintptr_t>(-lo)) return false;
  first = at + static_cast<std::uintptr_t>(lo);
  end = at + static_cast<std::uintptr_t>(hi);
  return end >= first;
}

// PyArray_NBYTES without NumPy's call (every argument that is a view of
// another array asks it).
npy_intp nbytes(PyArrayObject* a) {
  npy_intp n = PyArray_ITEMSIZE(a);
  for (int k = 0; k < PyArray_NDIM(a); ++k) n *= PyArray_DIM(a, k);
  return n;
}

bool holds(PyArrayObject* owner, std::uintptr_t first, std::uintptr_t end) {
  const auto start = reinterpret_cast<std::uintptr_t>(PyArray_DATA(owner));
  return first >= start && end <= start + static_cast<std::uintptr_t>(nbytes(owner));
}

// The search for the owner of [first, end) among the objects a base that is
// no array holds, depth first: what gc.get_referents gives, and theirs, a
// few levels deep, at most kObjects objects in all (beyond them the search
// is cut short).
struct Search {
  static constexpr int kDepth = 4, kObjects = 256;
  std::uintptr_t first = 0, end = 0;
  int depth = 0, left = kObjects;
  PyArrayObject* found = nullptr;
  bool cut = false;
};

void look(PyObject* o, Search& s);

int visit(PyObject* o, void* arg) {
  auto& s = *static_cast<Search*>(arg);
  look(o, s);
  return s.found != nullptr || s.cut;  // nonzero ends the traversal
}

void look(PyObject* o, Search& s) {
  if (s.found != nullptr || s.cut) return;
  if (--s.left < 0) {
    s.cut = true;
    return;
  }
  if (PyArray_Check(o)) {
    PyArrayObject* e = chain_end(reinterpret_cast<PyArrayObject*>(o));
    if (PyObject* base = PyArray_BASE(e)) {
      look(base, s);
    } else if (PyArray_CHKFLAGS(e, NPY_ARRAY_OWNDATA) && holds(e, s.first, s.end)) {
      s.found = e;
    }
    return;
  }
  // (a class holds no instance's memory)
  if (PyType_Check(o) || !PyObject_IS_GC(o) || Py_TYPE(o)->tp_traverse == nullptr || s.depth >= Search::kDepth)
    return;
  ++s.depth;
  Py_TYPE(o)->tp_traverse(o, visit, &s);
  --s.depth;
}

}  // namespace

void Placement::locate(PyArrayObject* a, PyObject* base) {
  PyArrayObject* e = a;
  // (a capsule, the base of our own results, without NumPy's subtype test)
  for (; base != nullptr && !PyCapsule_CheckExact(base) && PyArray_Check(base); base = PyArray_BASE(e))
    e = reinterpret_cast<PyArrayObject*>(base);
  // Memory that is not the owner's own (NumPy cannot resize it), or held by
  // an object that holds no others (bytes, a capsule: our own results),
  // holds anything.
  if (base == nullptr ? !PyArray_CHKFLAGS(e, NPY_ARRAY_OWNDATA) : !PyObject_IS_GC(base)) return;
  Search s;
  if (!reach(a, s.first, s.end)) {
    state_ = kFreed;
    return;
  }
  if (s.first == s.end) return;
  if (base == nullptr) {
    if (!holds(e, s.first, s.end)) state_ = kFreed;
    owner_ = e;
  } else {
    look(base, s);
    if (s.found == nullptr) {
      // An owner unseen, or memory no array owns (a ctypes buffer, an array
      // held elsewhere): Python code may free it, and nothing here can tell.
      CallArrays* call = CallArrays::current();
      state_ = call != nullptr && call->ran_python() ? kUnfound : kLost;
      return;
    }
    owner_ = s.found;
    kept_ = Ref::borrow(reinterpret_cast<PyObject*>(owner_));
  }
  data_ = PyArray_DATA(owner_);
  bytes_ = nbytes(owner_);
}

npy_intp Placement::watched() const noexcept { return nbytes(owner_); }

PyResult<Ref> owned_copy(PyArrayObject* a, const char* name) {
  const Status fits = numerics::check_physical(static_cast<std::uint64_t>(PyArray_SIZE(a)),
                                               static_cast<std::uint64_t>(PyArray_ITEMSIZE(a)));
  if (!fits.ok()) {
    PyError e(PyExc_MemoryError, fits.error().text());
    return name != nullptr ? with_argument_note(std::move(e), name) : std::move(e);
  }
  // A plain ndarray: a subclass's __array_finalize__ would run Python code.
  Ref c(PyArray_FromArray(a, nullptr, NPY_ARRAY_ENSURECOPY | NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_C_CONTIGUOUS));
  if (!c) return PyError::fetch();
  return c;
}

namespace {
PyError array_error(const char* text, const char* name) {
  PyError e = value_error(text);
  return (name != nullptr ? with_argument_note(std::move(e), name) : std::move(e)).sealed();
}
}  // namespace

PyError changed_error(const char* name) {
  return array_error("the array changed while the arguments were converted", name);
}

PyError unfound_error(const char* name) {
  return array_error("the owner of the array's memory could not be found; pass a copy that owns its memory "
                     "(numpy.array(x))",
                     name);
}

PyError unreadable_error(PyArrayObject* a, const char* name) { return Placement(a).refusal(name); }

bool plain_number(PyObject* o) {
  const PyTypeObject* t = Py_TYPE(o);
  if (t == &PyFloat_Type || t == &PyLong_Type || t == &PyComplex_Type || t == &PyBool_Type) return true;
  // (NumPy's scalar types are static; a subclass made in Python is a heap type)
  return !PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_HEAPTYPE) &&
         (PyArray_IsScalar(o, Number) || PyArray_IsScalar(o, Bool));
}

bool plain_array(PyArrayObject* a) {
  const int t = PyArray_TYPE(a);
  return PyArray_CheckExact(reinterpret_cast<PyObject*>(a)) && (PyTypeNum_ISNUMBER(t) || PyTypeNum_ISBOOL(t));
}

CallArrays::~CallArrays() {
  // A view that outlives its call is checked no more.
  for (Borrow* b = first_; b != nullptr;) {
    Borrow* next = b->next_;
    b->call_ = nullptr;
    b->prev_ = b->next_ = nullptr;
    b = next;
  }
  current_ = outer_;
}

PyStatus CallArrays::check() const {
  for (const Borrow* b = first_; b != nullptr; b = b->next_)
    if (!b->unchanged()) return b->refusal();
  return Unit{};
}

namespace {
// What NumPy's conversion of o meets, looked at without running Python code:
// the first array in it whose memory may not be read now (`placed`: only
// where Python code may have freed it), whether the conversion runs Python
// code (anything but plain numbers, exact arrays of numbers and lists and
// tuples of those: an object's __float__, __array__, __len__ ...), and
// whether its lists and tuples hold arrays.
struct Met {
  PyArrayObject* unreadable = nullptr;
  bool python = false;
  bool arrays = false;
};

void meet(PyObject* o, int depth, bool placed, Met& m) {
  if (plain_number(o)) return;
  if (PyArray_Check(o)) {
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    m.python = m.python || !plain_array(a);
    m.arrays = m.arrays || depth < NPY_MAXDIMS;
    if (placed && m.unreadable == nullptr && !Placement(a).readable()) m.unreadable = a;
    return;
  }
  if (depth == 0 || !(PyList_CheckExact(o) || PyTuple_CheckExact(o))) {
    m.python = true;
    return;
  }
  PyObject** items = PySequence_Fast_ITEMS(o);
  for (Py_ssize_t i = 0; i < Py_SIZE(o) && m.unreadable == nullptr; ++i) meet(items[i], depth - 1, placed, m);
}

// o with its lists and tuples made anew and each array in them replaced by
// an owned copy: Python code NumPy's conversion of o runs (an item's
// __float__) can then free none of what it reads after.
PyResult<Ref> arrays_copied(PyObject* o, int depth, const char* name) {
  if (PyArray_Check(o)) return owned_copy(reinterpret_cast<PyArrayObject*>(o), name);
  if (depth == 0 || !(PyList_CheckExact(o) || PyTuple_CheckExact(o))) return Ref::borrow(o);
  const bool list = PyList_CheckExact(o);
  const Py_ssize_t n = Py_SIZE(o);
  Ref out(list ? PyList_New(n) : PyTuple_New(n));
  if (!out) return PyError::fetch();
  for (Py_ssize_t i = 0; i < n; ++i) {
    NUVREL_PY_ASSIGN(Ref item, arrays_copied(PySequence_Fast_ITEMS(o)[i], depth - 1, name));
    if (list) {
      PyList_SET_ITEM(out.get(), i, item.release());
    } else {
      PyTuple_SET_ITEM(out.get(), i, item.release());
    }
  }
  return out;
}
}  // namespace

PyResult<Ref> asarray_object(PyObject* o, int typenum, const char* name) {
  if (PyArray_Check(o) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)) == typenum &&
      PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(o)))
    return Ref::borrow(o);
  // (only Python code run in the call before can have freed what NumPy reads now)
  CallArrays* call = CallArrays::current();
  if (name == nullptr && call != nullptr) name = call->naming();
  Met met;
  meet(o, NPY_MAXDIMS, call == nullptr || call->ran_python(), met);
  if (met.unreadable != nullptr) return unreadable_error(met.unreadable, name);
  // A sequence of its own class answers len() here first: NumPy takes an
  // object whose len() fails for a number, and one too long to hold for an
  // allocation it cannot make (a MemoryError without a text).
  if (met.python && !PyArray_Check(o) && !PyList_CheckExact(o) && !PyTuple_CheckExact(o) && !plain_number(o) &&
      !PyUnicode_Check(o) && !PyBytes_Check(o) && PySequence_Check(o) && Py_TYPE(o)->tp_as_sequence->sq_length != nullptr) {
    Py_ssize_t n;
    {
      PythonCode python(true);
      n = PyObject_Length(o);
      if (n < 0) return PyError::fetch();
      NUVREL_PY_TRY(python.done());
    }
    Ref d(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)));
    if (!d) return PyError::fetch();
    const std::uint64_t size = static_cast<std::uint64_t>(PyDataType_ELSIZE(reinterpret_cast<PyArray_Descr*>(d.get())));
    Status held = numerics::check_physical(static_cast<std::uint64_t>(n), size);
    if (!held.ok()) return core_error_to_exception(std::move(held).error());
  }
  Ref copied;
  if (met.python && met.arrays) {
    NUVREL_PY_ASSIGN(copied, arrays_copied(o, NPY_MAXDIMS, name));
    o = copied.get();
  }
  static PyObject* asarray = nullptr;  // numpy.asarray, kept for the process
  if (asarray == nullptr) {
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return PyError::fetch();
    asarray = PyObject_GetAttrString(numpy.get(), "asarray");
    if (asarray == nullptr) return PyError::fetch();
  }
  Ref descr(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)));
  if (!descr) return PyError::fetch();
  PythonCode python(met.python);
  PyObject* argv[] = {o, descr.get()};
  Ref a(PyObject_Vectorcall(asarray, argv, 2, nullptr));
  if (!a) return PyError::fetch();
  NUVREL_PY_TRY(python.done());
  if (!PyArray_Check(a.get()) || PyArray_TYPE(reinterpret_cast<PyArrayObject*>(a.get())) != typenum ||
      !PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(a.get())))
    return type_error("numpy.asarray did not return an array of dtype " + dtype_name(typenum));
  return a;
}

PyResult<View<std::uint8_t, 1>> state_bytes(PyObject* o, const char* name) {
  using Bytes = View<std::uint8_t, 1>;
  NUVREL_PY_ASSIGN(Bytes v, Bytes::from(o, name));
  if (v.size() > 0 && !v.contiguous()) return type_error(kNotContiguous);
  return v;
}

}  // namespace nuvrel::py::views
