// The arrays a bound call borrows, and the stretches of conversion in which
// Python code may run.
//
// A borrowed view (views.hpp) reads its array in place. Python code run after
// the view was made (an argument's __float__, __len__, __getitem__ or
// __array__, NumPy's asarray of it, an item's __del__) may resize that array
// and free the memory the view reads. So every view made during a bound call
// is linked into the call's CallArrays, and every stretch of conversion that
// may run Python code is marked with a PythonCode guard: when the outermost
// such stretch ends, each view still alive must find its array where it was,
// else the stretch fails with the changed-array error naming it. No view is
// read between the end of the last such stretch and its last read without
// that check having run, whether the conversion is the binder's or a method
// body's own.
//
//   PyResult<double> to_double(PyObject* o, const char* name) {
//     if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);   // no Python code
//     views::PythonCode python;
//     const double v = PyFloat_AsDouble(o);
//     ...
//     NUVREL_PY_TRY(python.done());
#pragma once

#include "numpy_api.hpp"
#include "pyerror.hpp"

namespace nuvrel::py::args {
struct Counted;
}

namespace nuvrel::py::views {

class CallArrays;

// ValueError "the array changed while the arguments were converted", noted
// with the argument's name (none for nullptr).
PyError changed_error(const char* name);
// ValueError "the owner of the array's memory could not be found; pass a
// copy that owns its memory (numpy.array(x))", noted likewise: memory no
// found array owns, met after Python code ran in the call, which may have
// freed it (Placement).
PyError unfound_error(const char* name);

// Whether converting o to a number (float(), complex(), an index) runs no
// Python code: an int, float, complex or bool of exactly that type, or a
// number of one of NumPy's own scalar types (a class defined in Python may
// convert through its own methods).
bool plain_number(PyObject* o);
// Whether NumPy reads an array's items (converts it, or one of its numbers)
// without Python code: an exact ndarray of numbers or bools (a subclass's
// __array_finalize__, an object item's __float__ are Python code).
bool plain_array(PyArrayObject* a);

// What every view is: an array borrowed for reading, linked into the call in
// progress when it was made.
class Borrow {
 public:
  // Whether its array still lies where the view found it.
  virtual bool unchanged() const = 0;
  // The refusal once it does not.
  virtual PyError refusal() const { return changed_error(name_); }
  // The argument it was made from (nullptr: unnamed).
  const char* name() const noexcept { return name_; }
  PyObject* object() const noexcept { return array_.get(); }

 protected:
  Borrow() noexcept = default;
  inline Borrow(PyObject* array, const char* name) noexcept;
  inline Borrow(Borrow&& o) noexcept;
  inline Borrow& operator=(Borrow&& o) noexcept;
  ~Borrow() { unlink(); }

  Ref array_;
  const char* name_ = nullptr;

 private:
  friend class CallArrays;
  inline void link() noexcept;
  inline void unlink() noexcept;
  inline void take_place(Borrow& o) noexcept;

  CallArrays* call_ = nullptr;
  Borrow* prev_ = nullptr;
  Borrow* next_ = nullptr;
};

// The views of one bound call (bind.hpp makes one per call), the thread's
// current one while it lives.
class CallArrays {
 public:
  CallArrays() noexcept : outer_(current_) { current_ = this; }
  ~CallArrays();
  CallArrays(const CallArrays&) = delete;
  CallArrays& operator=(const CallArrays&) = delete;

  static CallArrays* current() noexcept { return current_; }
  // Whether Python code may have run in the call so far.
  bool ran_python() const noexcept { return python_; }

  // The name a view made from now on takes when it is given none (the
  // binder's argument in conversion; nullptr after).
  void naming(const char* name) noexcept { naming_ = name; }
  const char* naming() const noexcept { return naming_; }
  // The count rule's reading handed to the argument in conversion, if any
  // (args::Counted; a call made from inside a conversion has none of its own).
  args::Counted* counted() const noexcept { return counted_; }
  void count(args::Counted* c) noexcept { counted_ = c; }
  // The check, where Python code ran since the last one.
  PyStatus settle() {
    if (!ran_) return Unit{};
    ran_ = false;
    return check();
  }

 private:
  friend class Borrow;
  friend class PythonCode;
  // The first view whose array has changed: the changed-array error.
  PyStatus check() const;

  static inline thread_local CallArrays* current_ = nullptr;
  CallArrays* outer_;
  Borrow* first_ = nullptr;  // in the order made
  Borrow* last_ = nullptr;
  const char* naming_ = nullptr;
  args::Counted* counted_ = nullptr;
  int depth_ = 0;
  bool ran_ = false;
  bool python_ = false;
};

// (inline: a view is made and moved a few times in every call that takes an array)
Borrow::Borrow(PyObject* array, const char* name) noexcept : array_(Ref::borrow(array)), name_(name) { link(); }

Borrow::Borrow(Borrow&& o) noexcept : array_(std::move(o.array_)), name_(o.name_) { take_place(o); }

Borrow& Borrow::operator=(Borrow&& o) noexcept {
  if (this != &o) {
    unlink();
    array_ = std::move(o.array_);
    name_ = o.name_;
    take_place(o);
  }
  return *this;
}

void Borrow::link() noexcept {
  CallArrays* c = CallArrays::current();
  if (c == nullptr) return;
  if (name_ == nullptr) name_ = c->naming_;
  call_ = c;
  prev_ = c->last_;
  (prev_ != nullptr ? prev_->next_ : c->first_) = this;
  c->last_ = this;
}

void Borrow::unlink() noexcept {
  if (call_ == nullptr) return;
  (prev_ != nullptr ? prev_->next_ : call_->first_) = next_;
  (next_ != nullptr ? next_->prev_ : call_->last_) = prev_;
  call_ = nullptr;
  prev_ = next_ = nullptr;
}

void Borrow::take_place(Borrow& o) noexcept {
  call_ = o.call_;
  prev_ = o.prev_;
  next_ = o.next_;
  if (call_ != nullptr) {
    (prev_ != nullptr ? prev_->next_ : call_->first_) = this;
    (next_ != nullptr ? next_->prev_ : call_->last_) = this;
  }
  o.call_ = nullptr;
  o.prev_ = o.next_ = nullptr;
}

// A stretch of conversion code that may run Python code, nested stretches
// checking once, at the end of the outermost: done() gives the check's
// outcome. A stretch left without done() (its conversion failed) leaves the
// check to the next one. PythonCode(false) is no stretch at all (what it
// marks runs no Python code this time).
class PythonCode {
 public:
  explicit PythonCode(bool runs = true) noexcept : PythonCode(runs ? CallArrays::current() : nullptr, true) {}
  // A stretch in a call already looked up (nullptr: outside any) that runs
  // Python code, or (runs = false) only holds such stretches (the items of
  // a sequence).
  PythonCode(CallArrays* call, bool runs) noexcept : call_(call) {
    if (call_ == nullptr) return;
    ++call_->depth_;
    call_->ran_ = call_->ran_ || runs;
    call_->python_ = call_->python_ || runs;
  }
  ~PythonCode() {
    if (call_ != nullptr) --call_->depth_;
  }
  PythonCode(const PythonCode&) = delete;
  PythonCode& operator=(const PythonCode&) = delete;

  PyStatus done() {
    CallArrays* c = call_;
    if (c == nullptr) return Unit{};
    call_ = nullptr;
    if (--c->depth_ > 0) return Unit{};
    return c->settle();
  }

 private:
  CallArrays* call_;
};

// Where an array's elements lie, looked up without running Python code: the
// array that owns their memory, where that memory was and how large, and
// whether the elements lay inside it. The owner is the end of the array's
// chain of bases; where that chain ends in an object that is no array (a
// memoryview, the holder of an __array_interface__, as_strided's, a ctypes
// buffer), it goes on through what that object holds (its referents, a few
// levels deep) to the array whose memory holds the elements, kept alive from
// then on. An owner resized since the array was made (resize(...,
// refcheck=False)) has freed or moved the memory the array points into; so
// may the holder of memory where no owning array is found (ctypes.resize,
// an array the holder points into but does not hold).
class Placement {
 public:
  Placement() = default;
  // (inline: every array argument is placed; one without a base lies in its
  // own memory, which its own fields describe)
  explicit Placement(PyArrayObject* a) {
    if (PyObject* base = PyArray_BASE(a)) locate(a, base);
  }

  // The elements may be read now: they lie inside their owner's memory, in
  // memory nothing can free (bytes, our own results), or in memory whose
  // owner was not found while no Python code has run in the call.
  bool readable() const noexcept { return state_ == kInside || state_ == kLost; }
  // No owner was found, and no Python code has run in the call yet: a read
  // after such code reads a copy taken now (owned_copy).
  bool lost() const noexcept { return state_ == kLost; }
  // The refusal of elements that are not readable, or of a lost array once
  // Python code has run: the unfound-owner error where no owner was found,
  // else the changed-array error.
  PyError refusal(const char* name) const {
    return state_ == kLost || state_ == kUnfound ? unfound_error(name) : changed_error(name);
  }
  // The owner's memory still where it was, as large.
  bool same() const noexcept { return owner_ == nullptr || (PyArray_DATA(owner_) == data_ && watched() == bytes_); }

 private:
  // kUnfound: no owner was found, and Python code has run in the call.
  enum State : unsigned char { kInside, kFreed, kLost, kUnfound };
  void locate(PyArrayObject* a, PyObject* base);
  npy_intp watched() const noexcept;  // the owner's size in bytes
  PyArrayObject* owner_ = nullptr;  // held through the array's bases, or by kept_; none: nothing to watch
  Ref kept_;
  const void* data_ = nullptr;
  npy_intp bytes_ = 0;
  State state_ = kInside;
};

// Whether a's elements may be read as they lie now: only an array with a
// base, and only Python code run before in the call in progress (any,
// outside a call), can have freed them.
inline bool readable_now(PyArrayObject* a) {
  if (PyArray_BASE(a) == nullptr) return true;
  const CallArrays* call = CallArrays::current();
  return (call != nullptr && !call->ran_python()) || Placement(a).readable();
}
// The refusal of an array readable_now() refuses (Placement::refusal).
PyError unreadable_error(PyArrayObject* a, const char* name);

// A C-ordered copy of the array as a plain ndarray, made without Python code,
// or the allocation error where the machine cannot hold it.
PyResult<Ref> owned_copy(PyArrayObject* a, const char* name);

}  // namespace nuvrel::py::views
