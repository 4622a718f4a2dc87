// The one class template behind every class of the module. A class is a row
// (name, docstring, registration group; registry.hpp) plus a binding struct
// B, both in its domain's binding file:
//
//   struct BesselBinding {
//     using Core = sf::BesselRecord;          // the instance's contents
//     static PyResult<Ref> pushforward(const Core& c, bind::Rest tangents);
//     static PyResult<Ref> pullback(const Core& c, PyObject* cotangent);
//     static std::vector<PyMethodDef> methods() {
//       return {bind::method<&pushforward>("pushforward", {"*tangents"}, ""),
//               bind::method<&pullback>("pullback", {"cotangent"}, "")};
//     }
//   };
//   module::Classes class_list{
//       {"BesselContext", nullptr, Group::SpecialFunctions, &ContextClass<BesselBinding>::impl}};
//
// A record function hands
// its core value over with ContextClass<B>::new_object(std::move(core)) or
// record_tuple(values, std::move(core)).
//
// A class whose contents can be saved has a saved::Codec<Core> in core (its
// field list gives save, restore and size; saved/fields.hpp), and B names the
// sizes `_state_spec` takes:
//     static constexpr std::array<const char*, k> state_spec_params{...};
// (B's own `state_spec` replaces Codec<Core>::size where the sizes need
// converting from Python objects first). The template writes `_state_spec`,
// `_state` and `_from_state` before B's own methods.
//
// A class with a constructor (the two solver classes) adds
//     static PyResult<Core> construct(converted arguments...);
//     static constexpr std::array<const char*, k> construct_params{...};
// (the docstring of its row starts with the constructor's signature line),
// and a class with read-only properties adds
//     static std::vector<PyGetSetDef> getters();    // rows from bind::getter<&F>(name, doc)
//
// Every class made here: `__module__` "nuvrel_rs._native", not instantiable
// from Python, not subclassable, no `__dict__`, no weak references, not
// tracked by the cyclic collector (contents hold no Python object), and
// contents fixed once made, so one instance may serve many threads.
#pragma once

#include <array>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bind.hpp"
#include "nuvrel/saved/fields.hpp"
#include "convert.hpp"
#include "views.hpp"

namespace nuvrel::py::classes {

// Registration groups, in the module's order.
enum class Group : std::uint8_t {
  LinearAlgebra = 1,
  ThreadControl,
  Coordinates,
  Integrals,
  SpecialFunctions,
  Lattices,
  Channels,
  Expansions,
  Fields,
  PlaneWaves,
  Rotations,
  Translations,
  VectorWaves,
  Clusters,
  Mie,
  Ebcm,
  IterativeClusters,
  TMatrices,
  SMatrices,
  ModuleLevel,
  ScalarsAndFrontEnds,
};

struct ClassRow;

// The class object of one class: built at most once, kept for the process.
struct TypeCell {
  PyObject* type = nullptr;
  const ClassRow* row = nullptr;
  std::string full_name;
};

// What the class template provides for one class.
struct ClassImpl {
  TypeCell* cell;
  PyObject* (*create)(const ClassRow& row);  // new reference, or nullptr with the exception set
};

// One class of the module.
struct ClassRow {
  const char* name;
  const char* doc;  // nullptr: no docstring
  Group group;
  const ClassImpl* impl;
};

// The class object of a row (built on first request; a failure is the
// RuntimeError "An error occurred while initializing class {}" with the
// builder's exception as its cause). Borrowed.
PyResult<PyObject*> type_object(const ClassRow& row);

// Adds the row's class to the module and to __all__.
PyStatus add_to_module(PyObject* module, const ClassRow& row);

// The row whose implementation uses this cell, or nullptr.
const ClassRow* row_of(const TypeCell* cell);

// The optional slots of a class.
struct TypeHooks {
  newfunc new_ = nullptr;          // a constructor; without one the class is not instantiable
  PyGetSetDef* getset = nullptr;   // read-only properties
};

// Builds a heap type from its pieces (the shared part of every builder).
PyObject* create_type(TypeCell& cell, const ClassRow& row, PyMethodDef* methods, std::size_t basic_size,
                      destructor dealloc, const TypeHooks& hooks);

// The class object for an instance about to be made; a class that cannot be
// built here is a defect (reported as unraisable, then the panic exception).
PyObject* type_for_instance(TypeCell& cell);

template <class B>
concept SavedState = requires(const typename B::Core& c, std::span<const std::uint8_t> bytes) {
  { saved::Codec<typename B::Core>::save(c) } -> std::same_as<Result<numerics::Buffer<std::uint8_t>>>;
  { saved::Codec<typename B::Core>::restore(bytes) } -> std::same_as<Result<typename B::Core>>;
  B::state_spec_params;
};

// A binding that adds bytes of its own around its core's state (the layer
// stack's thickness flag), or whose object holds more than what is saved
// (the Mie degree beside its values array's data), writes and reads the
// whole state itself.
template <class B>
concept BindingState = requires(const typename B::Core& c, std::span<const std::uint8_t> bytes) {
  { B::save(c) } -> std::same_as<Result<numerics::Buffer<std::uint8_t>>>;
  { B::restore(bytes) } -> std::same_as<Result<typename B::Core>>;
  B::state_spec;
  B::state_spec_params;
};

template <class B>
concept OwnStateSpec = requires { &B::state_spec; };

template <class B>
struct StateOps {
  static auto save(const typename B::Core& c) {
    if constexpr (BindingState<B>)
      return B::save(c);
    else
      return saved::Codec<typename B::Core>::save(c);
  }
  static auto restore(std::span<const std::uint8_t> bytes) {
    if constexpr (BindingState<B>)
      return B::restore(bytes);
    else
      return saved::Codec<typename B::Core>::restore(bytes);
  }
  static constexpr auto spec() {
    if constexpr (OwnStateSpec<B>)
      return &B::state_spec;
    else
      return &saved::Codec<typename B::Core>::size;
  }
};

template <class B>
concept Constructible = requires { B::construct_params; &B::construct; };

template <class B>
concept WithGetters = requires { B::getters(); };

template <class B>
class ContextClass {
 public:
  using Core = typename B::Core;
  using Object = bind::Instance<Core>;
  static_assert(alignof(Core) <= 16, "the interpreter's allocator aligns objects to 16 bytes");

  static inline TypeCell cell;

  // A new instance that owns the value (moved in, not copied).
  static PyResult<Ref> new_object(Core&& value) {
    PyObject* type = type_for_instance(cell);
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    // The generic allocation clears the whole object before the value is
    // constructed over it: the header alone is set here.
    PyObject* self = nullptr;
    if (tp->tp_alloc == PyType_GenericAlloc) {
      self = static_cast<PyObject*>(PyObject_Malloc(static_cast<std::size_t>(tp->tp_basicsize)));
      if (self == nullptr) {
        PyErr_NoMemory();
        return PyError::fetch();
      }
      PyObject_Init(self, tp);
    } else {
      self = tp->tp_alloc(tp, 0);
    }
    if (self == nullptr) return PyError::fetch();  // the value is released by the caller's scope
    new (&reinterpret_cast<Object*>(self)->value) Core(std::move(value));
    return Ref(self);
  }

  // The record pair (values, context).
  static PyResult<Ref> record_tuple(Ref values, Core&& value) {
    NUVREL_PY_ASSIGN(Ref context, new_object(std::move(value)));
    PyObject* t = PyTuple_New(2);
    if (t == nullptr) return PyError::fetch();
    PyTuple_SET_ITEM(t, 0, values.release());
    PyTuple_SET_ITEM(t, 1, context.release());
    return Ref(t);
  }

 private:
  static void dealloc(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    try {
      reinterpret_cast<Object*>(self)->value.~Core();
    } catch (...) {
      abort_at_ffi_boundary();
    }
    tp->tp_free(self);
    Py_DECREF(tp);
  }

  static constexpr bool kSaved = SavedState<B> || BindingState<B>;

  static PyResult<Ref> state(const Core& c)
    requires kSaved
  {
    NUVREL_PY_ASSIGN(numerics::Buffer<std::uint8_t> bytes, core_call([&] { return StateOps<B>::save(c); }));
    const std::uint64_t n = bytes.size();
    return convert::byte_output_array(std::move(bytes), convert::Shape{n});
  }

  static PyResult<Ref> from_state(PyObject* state)
    requires kSaved
  {
    NUVREL_PY_ASSIGN(auto v, views::state_bytes(state, "state"));
    std::span<const std::uint8_t> bytes(v.data(), static_cast<std::size_t>(v.size()));
    NUVREL_PY_ASSIGN(Core value, from_core(StateOps<B>::restore(bytes)));
    return new_object(std::move(value));
  }

  static std::vector<PyMethodDef>& methods() {
    static std::vector<PyMethodDef> rows = [] {
      std::vector<PyMethodDef> m;
      if constexpr (kSaved) {
        m.push_back(bind::static_method<StateOps<B>::spec()>("_state_spec", B::state_spec_params, ""));
        m.push_back(bind::method<&ContextClass::state>("_state", {}, ""));
        m.push_back(bind::static_method<&ContextClass::from_state>("_from_state", {"state"}, ""));
      }
      for (const PyMethodDef& d : B::methods()) m.push_back(d);
      m.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
      return m;
    }();
    return rows;
  }

  // tp_new: the arguments matched and converted by the constructor's
  // declaration, the core value built, then the instance made in place.
  static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return run([&]() -> PyResult<Ref> {
      NUVREL_PY_ASSIGN(Core value, (bind::Bound<&B::construct, false>::call_raw(args, kwargs)));
      PyObject* self = type->tp_alloc(type, 0);
      if (self == nullptr) return PyError::fetch();
      new (&reinterpret_cast<Object*>(self)->value) Core(std::move(value));
      return Ref(self);
    });
  }

  static std::vector<PyGetSetDef>& getset() {
    static std::vector<PyGetSetDef> rows = [] {
      std::vector<PyGetSetDef> g;
      if constexpr (WithGetters<B>) g = B::getters();
      g.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
      return g;
    }();
    return rows;
  }

  static PyObject* create(const ClassRow& row) {
    TypeHooks hooks;
    if constexpr (Constructible<B>) {
      bind::Bound<&B::construct, false>::declare(row.name, B::construct_params.data(), B::construct_params.size());
      hooks.new_ = &construct;
    }
    if constexpr (WithGetters<B>) hooks.getset = getset().data();
    return create_type(cell, row, methods().data(), sizeof(Object), &dealloc, hooks);
  }

 public:
  static constexpr ClassImpl impl{&cell, &create};
};

}  // namespace nuvrel::py::classes
