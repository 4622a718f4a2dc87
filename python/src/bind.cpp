/*
 * Parses the parameter declarations of the bound functions, matches the arguments of a call to
 * them and checks rules on argument lengths. A Declaration is built once from texts such as "b=1",
 * and set_counts adds its length rules. For a call, match() fills one slot per parameter with
 * borrowed pointers, and check_counts() then reads lengths through a shared Lengths record, which
 * counted() passes on to the conversions. Mistakes in a declaration end the process, while
 * mistakes in a call become Python exceptions. The rest words notes on infinite arguments and
 * converts between call layouts and Python objects.
 */
#include "bind.hpp"

#include "numpy_api.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>

namespace nuvrel::py::bind {

// Ends the process instead of raising, since the fault lies in the declaration and not in a call.
// Callers rely on it not returning: the index lookup in set_counts has no value to give after it.
void declaration_defect(const char* name, const char* what) {
  std::fprintf(stderr, "nuvrel_rs: declaration of %s: %s\n", name, what);
  std::abort();
}

// Builds the signature text and the parameter list in one pass. For the items "a", "b=1", "*", "c"
// of a function f the signature is "f(a, b=1, *, c)", with three parameters, of which positional_
// counts two and c is keyword-only.
Declaration::Declaration(const char* name, const char* const* items, std::size_t count, const char* doc,
                         bool instance_method)
    : name_(name) {
  const std::span<const char* const> params(items, count);
  std::string sig = name_ + "(";
  if (instance_method) sig += "$self";
  bool keyword_only = false, positional_done = false;
  for (const char* text : params) {
    const std::string s(text);
    if (sig.back() != '(') sig += ", ";
    sig += s;
    // A bare "*" appears in the signature but gets no Param, so parameter indexes can be lower
    // than item indexes.
    if (s == "*") {
      if (keyword_only) declaration_defect(name, "a second '*'");
      keyword_only = positional_done = true;
      continue;
    }
    Param p;
    // '**name' has to be last: match() looks for it in the last parameter alone.
    if (!params_.empty() && params_.back().keywords) declaration_defect(name, "a parameter after '**name'");
    if (s.size() > 2 && s[0] == '*' && s[1] == '*') {
      p.name = s.substr(2);
      p.keywords = true;
      keyword_only = positional_done = true;
    } else if (s.size() > 1 && s[0] == '*') {
      // At most one '*name' or '*' is let through, so a '*name' sits at index positional_, right
      // after the parameters it follows. match() finds it there.
      if (keyword_only) declaration_defect(name, "'*name' after '*'");
      p.name = s.substr(1);
      p.rest = true;
      keyword_only = positional_done = true;
    } else {
      // Everything after the first '=' is the default's text, kept unparsed until default_object
      // first needs it. An empty text stands for a required parameter, which is why "a=" is
      // refused.
      const auto eq = s.find('=');
      p.name = s.substr(0, eq);
      if (eq != std::string::npos) {
        p.default_text = s.substr(eq + 1);
        if (p.default_text.empty()) declaration_defect(name, "an empty default");
      } else if (!keyword_only && !params_.empty() && !params_.back().default_text.empty() &&
                 !params_.back().keyword_only) {
        declaration_defect(name, "a required parameter after one with a default");
      }
      p.keyword_only = keyword_only;
      if (!positional_done) ++positional_;
    }
    if (p.name.empty()) declaration_defect(name, "an empty parameter name");
    params_.push_back(std::move(p));
  }
  // As in Python, a bare '*' must have a parameter after it.
  if (count > 0 && std::strcmp(params[count - 1], "*") == 0) declaration_defect(name, "a trailing '*'");
  // CPython splits a docstring at ")\n--\n\n": what stands before becomes __text_signature__, what
  // follows is __doc__.
  doc_ = sig + ")\n--\n\n" + (doc ? doc : "");
  defaults_.assign(params_.size(), nullptr);
}

namespace {

// Two names give "'a' and 'b'", three give "'a', 'b', and 'c'", the wording of Python's own
// messages.
std::string quoted_list(const std::vector<const std::string*>& names) {
  std::string s;
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += (i + 1 == n) ? (n > 2 ? ", and " : " and ") : ", ";
    s += "'" + *names[i] + "'";
  }
  return s;
}

// A default literal as Python would read it: None, True, False, (), a quoted
// string, an int or a float.
PyObject* literal(const std::string& t) {
  // Each branch gives a new reference, or nullptr with an exception pending.
  if (t == "None") return Py_NewRef(Py_None);
  if (t == "True") return Py_NewRef(Py_True);
  if (t == "False") return Py_NewRef(Py_False);
  if (t == "()") return PyTuple_New(0);
  // The text between the quotes is taken as it stands; escapes are not processed.
  if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0])
    return PyUnicode_FromStringAndSize(t.data() + 1, static_cast<Py_ssize_t>(t.size() - 2));
  // "-1" holds only signs and digits and becomes an int; "1e-3" and "0.5" hold other characters
  // and go on to the float parser.
  const bool integral = t.find_first_not_of("+-0123456789") == std::string::npos;
  if (integral) return PyLong_FromString(t.c_str(), nullptr, 10);
  Ref text(PyUnicode_FromString(t.c_str()));
  if (!text) return nullptr;
  return PyFloat_FromString(text.get());
}

}  // namespace

// Returns a borrowed reference to a cached object, made at first use. The parameter must have a
// default: the empty text of a required one parses as no literal and ends the process.
PyResult<PyObject*> Declaration::default_object(std::size_t i) const {
  if (defaults_[i] == nullptr) {
    PyObject* v = literal(params_[i].default_text);
    if (v == nullptr) {
      PyErr_Clear();
      declaration_defect(name(), "a default that is not a literal");
    }
    defaults_[i] = v;  // kept for the life of the process (the GIL orders first uses)
  }
  return defaults_[i];
}

// `args` has the vectorcall layout: nargs positional values, then one value for each name in
// kwnames, in the same order. `slots` needs room for every parameter. On success a slot is null
// only where the parameter has a default or is a '*name' or '**name'.
PyStatus Declaration::match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots,
                            Rest& rest, Keywords& keywords) const {
  const std::size_t count = params_.size();
  // '*name', '**name' and keyword-only parameters are not counted in positional_, so this equality
  // also shows that there are none, and rest and keywords need no filling.
  if (kwnames == nullptr && static_cast<std::size_t>(nargs) == count && positional_ == count) {
    // every parameter positional and given by position: nothing to match
    for (std::size_t i = 0; i < count; ++i) slots[i] = args[i];
    return Unit{};
  }
  for (std::size_t i = 0; i < count; ++i) slots[i] = nullptr;
  const auto npos = static_cast<std::size_t>(nargs);
  const bool has_rest = count > positional_ && params_[positional_].rest;
  const bool has_keywords = count > 0 && params_[count - 1].keywords;
  if (npos > positional_ && !has_rest) {
    // Parameters with defaults follow the required ones, so counting the leading ones without a
    // default is enough. For f(a, b=1) called with three values the text is "f() takes from 1 to 2
    // positional arguments but 3 were given".
    std::size_t required = 0;
    while (required < positional_ && params_[required].default_text.empty()) ++required;
    const std::string takes = (required == positional_)
                                  ? std::to_string(positional_)
                                  : "from " + std::to_string(required) + " to " + std::to_string(positional_);
    const bool one = required == positional_ && positional_ == 1;
    return type_error(name_ + "() takes " + takes + " positional argument" + (one ? "" : "s") +
                      " but " + std::to_string(npos) + (npos == 1 ? " was" : " were") + " given");
  }
  const std::size_t named = npos < positional_ ? npos : positional_;
  for (std::size_t i = 0; i < named; ++i) slots[i] = args[i];
  // Rest points into the caller's array and copies nothing, so it is valid only as long as `args`
  // is. With one positional parameter and three values it holds the last two.
  if (has_rest) rest = Rest{args + named, static_cast<Py_ssize_t>(npos - named)};
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    // The UTF-8 form cannot be made for a name with a lone surrogate; that exception is passed on.
    const char* kname = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
    if (kname == nullptr) return PyError::fetch();
    // The search passes over '*name' and '**name', so a keyword spelled like one of them is not
    // bound to it but counts as unknown.
    std::size_t i = 0;
    while (i < count && (params_[i].rest || params_[i].keywords || params_[i].name != kname)) ++i;
    // Unknown names are collected, as borrowed pointers, if there is a '**name', and refused
    // otherwise.
    if (i == count && has_keywords) {
      keywords.items.emplace_back(PyTuple_GET_ITEM(kwnames, k), args[npos + static_cast<std::size_t>(k)]);
      continue;
    }
    if (i == count) return type_error(name_ + "() got an unexpected keyword argument '" + kname + "'");
    // A slot already filled, by position or by an earlier keyword, must not be overwritten.
    if (slots[i] != nullptr) return type_error(name_ + "() got multiple values for argument '" + kname + "'");
    slots[i] = args[npos + static_cast<std::size_t>(k)];
  }
  // Positional parameters are looked at first, so where both kinds are missing the message names
  // the positional ones, all of them at once.
  for (const bool keyword : {false, true}) {
    std::vector<const std::string*> missing;
    for (std::size_t i = 0; i < count; ++i)
      if (!params_[i].rest && !params_[i].keywords && params_[i].keyword_only == keyword && slots[i] == nullptr &&
          params_[i].default_text.empty())
        missing.push_back(&params_[i].name);
    if (!missing.empty())
      return type_error(name_ + "() missing " + std::to_string(missing.size()) + " required " +
                        (keyword ? "keyword-only" : "positional") + " argument" + (missing.size() == 1 ? "" : "s") +
                        ": " + quoted_list(missing));
  }
  return Unit{};
}

// Resolves the names in each rule to indexes and fixes the step at which it is checked: the
// earlier of its two parameters, or one step past the last for an `after` rule. A rule on
// parameter 3 measured against parameter 1 is checked at 1 and sets bits 1 and 3 of measured_.
void Declaration::set_counts(std::initializer_list<Count> counts) {
  auto index = [&](const char* p) {
    for (std::size_t i = 0; i < params_.size(); ++i)
      if (params_[i].name == p) return i;
    declaration_defect(name(), "a count that names no parameter");
  };
  for (const Count& c : counts) {
    // A rule without a second parameter refers to itself, so later code can test both slots
    // without a special case.
    const std::size_t param = index(c.param), other = c.other != nullptr ? index(c.other) : param;
    // The masks below hold one bit per parameter, so an index has to stay under this bound.
    if (param >= kMaxParams || other >= kMaxParams) declaration_defect(name(), "a count past the parameters a call holds");
    const std::size_t first = c.after ? params_.size() : std::min(param, other);
    counts_.push_back(Rule{param, other, first, c});
    before_ |= 1u << first;
    if (!c.after) measured_ |= (1u << param) | (1u << other);
  }
}

namespace {

// Whether the items of `o`, n long, and theirs, to `axes` axes in all, are
// each at most `most` long (an array by its shape; items without a length
// pass). The first that is not gives its length in `got`.
PyResult<bool> items_within(PyObject* o, Py_ssize_t n, Py_ssize_t most, int axes, const char* name,
                            Py_ssize_t& got) {
  // `axes` counts `o` itself, whose own length the caller has already compared; with one axis left
  // there is nothing nested to check.
  if (axes <= 1) return true;
  if (PyArray_Check(o)) {
    // Axis 0 is the length the caller checked, so the loop starts at 1.
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    for (int k = 1; k < axes && k < PyArray_NDIM(a); ++k)
      if (PyArray_DIM(a, k) > most) {
        got = PyArray_DIM(a, k);
        return false;
      }
    return true;
  }
  // The items of bytes are integers and have no length.
  if (PyBytes_Check(o) || PyByteArray_Check(o)) return true;
  views::PythonCode python(!PyList_CheckExact(o) && !PyTuple_CheckExact(o));  // the items asked for
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A new reference keeps the item alive while its len(), which may run Python code, is asked.
    Ref item(PySequence_GetItem(o, i));
    if (!item) {
      PyErr_Clear();  // its conversion meets the same failure
      break;
    }
    Py_ssize_t m = 0;
    NUVREL_PY_ASSIGN(const bool has, args::length(item.get(), m, name));
    if (!has) continue;
    // With most = 3 and two axes, [[1, 2], [1, 2, 3, 4]] passes its first item and stops at the
    // second with got = 4.
    if (m > most) {
      got = m;
      return false;
    }
    NUVREL_PY_ASSIGN(const bool fits, items_within(item.get(), m, most, axes - 1, name, got));
    if (!fits) return false;
  }
  NUVREL_PY_TRY(python.done());
  return true;
}


}  // namespace

// (inline: the count rules of every call read their lengths here)
inline PyStatus Declaration::read_length(std::size_t i, PyObject* const* slots, Lengths& lengths) const {
  // An entry is kUnread, kNone for an argument without a length, or the length. Each argument is
  // asked once, because a __len__ may answer differently the second time; all rules and counted()
  // then work with the same number.
  Py_ssize_t& n = lengths.n[i];
  if (n != Lengths::kUnread) return Unit{};
  Py_ssize_t got = 0;
  NUVREL_PY_ASSIGN(const bool has, args::length(slots[i], got, params_[i].name.c_str()));
  n = has ? got : Lengths::kNone;
  return Unit{};
}

// Checks the rules due at step `i`. A rule is skipped if one of its arguments was not given or has
// no length, which leaves the refusal to the conversion.
PyStatus Declaration::check_counts(std::size_t i, PyObject* const* slots, Lengths& lengths) const {
  for (const Rule& r : counts_) {
    if (r.first != i || slots[r.param] == nullptr || slots[r.other] == nullptr) continue;
    const std::string& pname = params_[r.param].name;
    const Count& c = r.count;
    if (c.other != nullptr) {
      // Both lengths, in the order of the arguments.
      const std::size_t one = std::min(r.param, r.other), second = std::max(r.param, r.other);
      NUVREL_PY_TRY(read_length(one, slots, lengths));
      if (lengths.n[one] < 0) continue;
      NUVREL_PY_TRY(read_length(second, slots, lengths));
      if (lengths.n[second] < 0) continue;
      // With a reference of 2 items and an offset of 1, `want` is 3, and an argument of 2 items is
      // refused.
      const Py_ssize_t n = lengths.n[r.param], ref = lengths.n[r.other];
      // (a reference too short for any length is the call's own refusal)
      const std::int64_t want = static_cast<std::int64_t>(ref) + c.offset;
      if (want < 0 || n == want) continue;
      // A flat list where rows are wanted counts numbers, not rows, and an
      // array of another kind where one is strict counts nothing: their
      // conversions say so.
      if (flat_rows(r.param, slots) || flat_rows(r.other, slots) || other_kind(r.param, slots) ||
          other_kind(r.other, slots))
        continue;
      // A rule with its own text raises that text and puts the counts in a note; without one the
      // counts are in the message itself.
      if (c.text != nullptr)
        return with_note(value_error(c.text), args::count_note(pname, n, params_[r.other].name, ref, c.offset));
      return args::length_error(static_cast<Py_ssize_t>(want), n, pname.c_str());
    } else {
      // A rule without a second parameter is an upper bound. The argument's own length is compared
      // before those of its items, so an argument too long at the top is refused without a look
      // inside.
      NUVREL_PY_TRY(read_length(r.param, slots, lengths));
      const Py_ssize_t n = lengths.n[r.param];
      if (n < 0 || other_kind(r.param, slots)) continue;
      if (n > c.most) return args::too_many(c.text, c.most, n, pname.c_str(), false);
      Py_ssize_t got = 0;
      NUVREL_PY_ASSIGN(const bool fits, items_within(slots[r.param], n, c.most, c.axes, pname.c_str(), got));
      if (!fits) return args::too_many(c.text, c.most, got, pname.c_str(), true);
    }
  }
  return Unit{};
}

// Tells a flat list given where rows are wanted, judged by its first item alone: [0.1, 0.2] is
// flat, [[0, 1]] is not. An empty list, and any sequence other than an exact list or tuple, is not
// called flat. No Python code runs here, so the lengths read before still hold.
bool Declaration::flat_rows(std::size_t i, PyObject* const* slots) const {
  if (!((rows_ >> i) & 1u)) return false;
  PyObject* o = slots[i];
  if (PyArray_Check(o)) return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) == 1;
  if (!(PyList_CheckExact(o) || PyTuple_CheckExact(o)) || Py_SIZE(o) == 0) return false;  // (no item asked for)
  PyObject* first = PyList_CheckExact(o) ? PyList_GET_ITEM(o, 0) : PyTuple_GET_ITEM(o, 0);
  return !PySequence_Check(first) || PyUnicode_Check(first);
}

// Hands the length that the rules read to the argument's conversion. It returns false, with `out`
// untouched, if no length was read. Without an upper-bound rule the bound fields keep what `out`
// held; with several the last one counts. The object and the name are not copied, so the slots and
// the Declaration must outlive `out`.
bool Declaration::counted(std::size_t i, PyObject* const* slots, const Lengths& lengths, args::Counted& out) const {
  if (slots[i] == nullptr || lengths.n[i] < 0) return false;
  out.object = slots[i];
  out.length = lengths.n[i];
  out.name = params_[i].name.c_str();
  for (const Rule& r : counts_)
    if (r.param == i && r.count.other == nullptr) {
      out.most = r.count.most;
      out.axes = r.count.axes;
      out.text = r.count.text;
    }
  return true;
}

// Looks for the argument behind an error about infinite values and adds a note on it. The value
// params.size() in `only` means that the text names no parameter.
PyError infinite_noted(PyError error, const Declaration& d, PyObject* const* slots) {
  return infinite_explained(std::move(error), [&](const std::string& text) {
    // A text that begins with a parameter's name is about that one alone.
    const auto& params = d.params();
    std::size_t only = params.size();
    for (std::size_t k = 0; k < params.size(); ++k) {
      const std::string& name = params[k].name;
      // The blank after the name keeps a parameter "k" from claiming a text that begins with "ks
      // ".
      if (text.size() > name.size() && text.compare(0, name.size(), name) == 0 && text[name.size()] == ' ') only = k;
    }
    std::string note;
    // Parameters are tried in declaration order, and the first that yields a note ends the search.
    for (std::size_t k = 0; k < params.size() && note.empty(); ++k) {
      if (params[k].rest || params[k].keywords || (only < params.size() && k != only)) continue;
      note = convert::infinite_argument_note(params[k].name.c_str(), slots[k]);
    }
    // A wavenumber the text asks to be nonzero, where none is infinite: a zero.
    if (note.empty() && text.find("nonzero") != std::string::npos && text.find("wavenumber") != std::string::npos)
      for (std::size_t k = 0; k < params.size() && note.empty(); ++k)
        if (params[k].name == "ks" || params[k].name == "k")
          note = convert::zero_wavenumber_note(params[k].name.c_str(), slots[k]);
    return note;
  });
}

PyResult<Ref> python_value(std::uint64_t v) { return made(PyLong_FromUnsignedLongLong(v)); }
PyResult<Ref> python_value(double v) { return made(PyFloat_FromDouble(v)); }
PyResult<Ref> python_value(Complex v) { return made(PyComplex_FromDoubles(v.re, v.im)); }
// True and False are existing objects, so a reference is taken to them, whereas the functions
// above pass on the new one they create.
PyResult<Ref> python_value(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

// Rewrites a tuple and dict call in the layout that match() reads: f(1, b=2) gives flat = [1, 2]
// and kwnames = ('b',). The pointers in `flat` are borrowed, so args and kwargs must outlive it.
// Without keywords kwnames is left as it was.
PyStatus flatten(PyObject* args, PyObject* kwargs, std::vector<PyObject*>& flat, Ref& kwnames) {
  const Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) return Unit{};
  kwnames = Ref(PyTuple_New(PyDict_GET_SIZE(kwargs)));
  if (!kwnames) return PyError::fetch();
  Py_ssize_t pos = 0, k = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    // PyTuple_SET_ITEM takes over a reference, while PyDict_Next only lends the key, hence the new
    // one.
    PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
    flat.push_back(value);
  }
  return Unit{};
}

// The dict takes its own references to names and values, so it may outlive the call's arguments.
PyResult<Ref> Keywords::dict() const {
  Ref d(PyDict_New());
  if (!d) return PyError::fetch();
  for (const auto& [k, v] : items)
    if (PyDict_SetItem(d.get(), k, v) != 0) return PyError::fetch();
  return d;
}

// Each slot of the tuple owns its item, so the borrowed pointers get a new reference. A size of 0
// gives the empty tuple.
PyResult<Ref> Rest::tuple() const {
  Ref t(PyTuple_New(size));
  if (!t) return PyError::fetch();
  for (Py_ssize_t i = 0; i < size; ++i) PyTuple_SET_ITEM(t.get(), i, Py_NewRef(items[i]));
  return t;
}

}  // namespace nuvrel::py::bind
