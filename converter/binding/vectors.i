// FloatVector and IntVector, SWIG's generated vector classes, and the iterators they hand
// out. Ruby may call any of their methods with any value: the glue as generated takes -1
// as the largest count, lets a native exception unwind through the interpreter, reads an
// empty vector's front, keeps iterators into storage that has since moved and inserts
// through invalidated positions. What is changed here makes each of those a Ruby error.
// Included by Kestrune.i after std_string.i and before its own %exception.

// The vector and iterator glue raises what a Ruby array would: a count beyond memory is a
// NoMemoryError, a position outside the vector an IndexError, a bad value an ArgumentError.
%exception {
  VALUE orvex_vector_error = Qnil;
  try {
    $action
  } catch (...) {
    orvex_vector_error = OrvexContainerErrorToRuby();
  }
  if (!NIL_P(orvex_vector_error)) {
    $cleanup
    rb_exc_raise(orvex_vector_error);
  }
}

// A count or a size is never negative; Ruby's own conversion would take -1 as SIZE_MAX.
// The library's conversion is defined before this file is read, so every later use of
// it (every size_t parameter of the module) is sent here instead.
%fragment("OrvexAsValSize", "header", fragment=SWIG_AsVal_frag(size_t)) %{
SWIGINTERN int OrvexAsValSize(VALUE obj, size_t *val) {
  if (FIXNUM_P(obj) ? FIX2LONG(obj) < 0 : (RB_TYPE_P(obj, T_BIGNUM) && RBIGNUM_NEGATIVE_P(obj))) {
    return SWIG_OverflowError;
  }
  return SWIG_AsVal_size_t(obj, val);
}
#define SWIG_AsVal_size_t(obj, val) OrvexAsValSize(obj, val)
%}
%fragment("OrvexAsValSize");

// The iterators' + and - negate their step; a step beyond any vector is cut first.
%typemap(check, noblock=1) ptrdiff_t n {
  $1 = orvex_vectors::ClampIndex($1);
}

%include <std_vector.i>

%fragment("OrvexVectorGuards", "header", fragment="RubySequence_Cont") %{
#include <cstdint>
#include <iterator>
#include <memory>
#include <type_traits>
#include <unistd.h>

namespace orvex_vectors {

// The most elements of T a vector may be asked for: what fits in this machine's memory
// (and in the vector's own limit). Anything larger is refused before it is allocated, so
// that a huge count is an error and not an allocation that takes the machine's memory.
template <class T>
size_t CountLimit() {
  static const size_t limit = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    size_t bytes = pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : size_t(1) << 32;
    const size_t count = bytes / sizeof(T);
    return count < std::vector<T>().max_size() ? count : std::vector<T>().max_size();
  }();
  return limit;
}

template <class T>
void CheckCount(size_t n) {
  if (n > CountLimit<T>()) throw std::bad_alloc();
}

// Indices and lengths beyond any vector's size are cut to a bound that keeps the glue's
// own index sums from overflowing; none of them names an element either way.
inline ptrdiff_t ClampIndex(ptrdiff_t i) {
  const ptrdiff_t bound = ptrdiff_t(1) << 62;
  return i > bound ? bound : (i < -bound ? -bound : i);
}

template <class T>
std::vector<T> *VectorOf(VALUE seq) {
  void *p = 0;
  if (!SWIG_IsOK(SWIG_ConvertPtr(seq, &p, swig::type_info<std::vector<T> >(), 0)) || !p) {
    throw std::out_of_range("the iterator's vector is gone");
  }
  return static_cast<std::vector<T> *>(p);
}

// An iterator that checks its position against its vector on every use. It remembers the
// vector's Ruby object; an iterator whose storage has moved since (a push, a resize)
// points outside the vector's storage and is refused instead of read.
template <class T, class It>
class CheckedIterator : public swig::IteratorOpen_T<It> {
  typedef swig::IteratorOpen_T<It> base;
  static const bool forward = std::is_same<It, typename std::vector<T>::iterator>::value;

 public:
  CheckedIterator(const It &current, VALUE seq) : base(current, seq) {}

  // The position in iteration order, 0 to size; false when the iterator is not in v.
  bool Position(const std::vector<T> &v, size_t *pos) const {
    typename std::vector<T>::const_iterator fwd = BaseOf(this->current);
    const uintptr_t at = reinterpret_cast<uintptr_t>(std::to_address(fwd));
    const uintptr_t start = reinterpret_cast<uintptr_t>(v.data());
    if (at < start || (at - start) % sizeof(T) != 0 || (at - start) / sizeof(T) > v.size()) return false;
    const size_t index = (at - start) / sizeof(T);
    *pos = forward ? index : v.size() - index;
    return true;
  }

  // True when this iterator belongs to v and lies in [begin, end) (or [begin, end]).
  bool Inside(const std::vector<T> &v, bool end_allowed) const {
    size_t pos = 0;
    if (VectorOf<T>(this->_seq) != &v || !Position(v, &pos)) return false;
    return pos < v.size() || (end_allowed && pos == v.size());
  }

  VALUE value() const override {
    Element();
    return base::value();
  }

  VALUE setValue(const VALUE &v) override {
    Element();
    return base::setValue(v);
  }

  swig::Iterator *dup() const override { return new CheckedIterator(*this); }

  swig::Iterator *next(size_t n = 1) override { return Move(n, true); }
  swig::Iterator *previous(size_t n = 1) override { return Move(n, false); }

 protected:
  swig::Iterator *advance(ptrdiff_t n) override {
    return n < 0 ? Move(static_cast<size_t>(-(n + 1)) + 1, false) : Move(static_cast<size_t>(n), true);
  }

 private:
  static typename std::vector<T>::const_iterator BaseOf(const typename std::vector<T>::iterator &it) { return it; }
  static typename std::vector<T>::const_iterator BaseOf(const typename std::vector<T>::reverse_iterator &it) {
    return it.base();
  }

  const std::vector<T> &Vector(size_t *pos) const {
    const std::vector<T> &v = *VectorOf<T>(this->_seq);
    if (!Position(v, pos)) throw std::out_of_range("the iterator no longer points into its vector");
    return v;
  }

  void Element() const {
    size_t pos = 0;
    if (Vector(&pos).size() == pos) throw std::out_of_range("the iterator is at the end of its vector");
  }

  swig::Iterator *Move(size_t n, bool ahead) {
    size_t pos = 0;
    std::vector<T> &v = const_cast<std::vector<T> &>(Vector(&pos));
    if (ahead ? n > v.size() - pos : n > pos) throw std::out_of_range("the iterator would leave its vector");
    const size_t target = ahead ? pos + n : pos - n;
    this->current = At(v, target);
    return this;
  }

  static It At(std::vector<T> &v, size_t pos) {
    if constexpr (forward) {
      return v.begin() + static_cast<ptrdiff_t>(pos);
    } else {
      return v.rbegin() + static_cast<ptrdiff_t>(pos);
    }
  }
};

}  // namespace orvex_vectors

// The generated begin, end, rbegin, rend, erase and insert hand out their iterators
// through these; being plain functions they win over the library's templates.
namespace swig {
inline Iterator *make_nonconst_iterator(const std::vector<float>::iterator &current, VALUE seq) {
  return new orvex_vectors::CheckedIterator<float, std::vector<float>::iterator>(current, seq);
}
inline Iterator *make_nonconst_iterator(const std::vector<float>::reverse_iterator &current, VALUE seq) {
  return new orvex_vectors::CheckedIterator<float, std::vector<float>::reverse_iterator>(current, seq);
}
inline Iterator *make_nonconst_iterator(const std::vector<int32_t>::iterator &current, VALUE seq) {
  return new orvex_vectors::CheckedIterator<int32_t, std::vector<int32_t>::iterator>(current, seq);
}
inline Iterator *make_nonconst_iterator(const std::vector<int32_t>::reverse_iterator &current, VALUE seq) {
  return new orvex_vectors::CheckedIterator<int32_t, std::vector<int32_t>::reverse_iterator>(current, seq);
}
}  // namespace swig
%}
%fragment("OrvexVectorGuards");

// Every size_type parameter of the vectors is a count of elements to hold.
%typemap(check, noblock=1) std::vector<float>::size_type {
  if ($1 > orvex_vectors::CountLimit<float>()) {
    SWIG_exception_fail(SWIG_MemoryError, "failed to allocate memory");
  }
}
%typemap(check, noblock=1) std::vector<int32_t>::size_type {
  if ($1 > orvex_vectors::CountLimit<int32_t>()) {
    SWIG_exception_fail(SWIG_MemoryError, "failed to allocate memory");
  }
}
%typemap(check, noblock=1) std::vector<float>::difference_type, std::vector<int32_t>::difference_type {
  $1 = orvex_vectors::ClampIndex($1);
}

%template(FloatVector) std::vector<float>;
%template(IntVector) std::vector<int32_t>;

// Methods whose generated bodies are replaced or checked before they run: front and back
// of an empty vector, erase and insert with an iterator of another vector or past the end,
// insert and unshift (the generated ones insert through positions their own inserts have
// invalidated, and insert at the end shrinks the vector), []= that would grow the vector
// beyond memory or fill it from an empty vector, and the block methods, which walk by
// index so that a block that changes the vector cannot leave them reading freed storage.
%{
namespace orvex_vectors {

typedef VALUE (*RubyMethod)(int, VALUE *, VALUE);

// The generated methods, called for what they already handle (a receiver without a vector,
// a wrong argument count or type) and for the cases that pass the checks here.
struct GeneratedMethods {
  RubyMethod front, back, erase, insert, unshift, setitem, each, select, reject, reject_bang, map_bang;
};

template <class T>
struct Generated {
  static GeneratedMethods methods;
  static const char *name;
};
template <class T> GeneratedMethods Generated<T>::methods = GeneratedMethods();
template <class T> const char *Generated<T>::name = "";

// The receiver's vector, or null when it has none (the generated method then reports it).
template <class T>
std::vector<T> *Receiver(VALUE self) {
  void *p = 0;
  if (!SWIG_IsOK(SWIG_ConvertPtr(self, &p, swig::type_info<std::vector<T> >(), 0))) return 0;
  return static_cast<std::vector<T> *>(p);
}

// Runs native work that may throw and raises its Ruby error once the handler is left.
template <class F>
void Guarded(F work) {
  VALUE error = Qnil;
  try {
    work();
  } catch (...) {
    error = OrvexContainerErrorToRuby();
  }
  if (!NIL_P(error)) rb_exc_raise(error);
}

template <class T>
void CheckElement(VALUE value, const char *method, int argn) {
  if (!SWIG_IsOK(swig::asval<T>(value, (T *)0))) {
    rb_raise(rb_eTypeError, "%s", Ruby_Format_TypeError("", swig::type_name<T>(), method, argn, value));
  }
}

template <class T>
T Element(VALUE value) {
  T v = T();
  swig::asval<T>(value, &v);
  return v;
}

inline bool IsInteger(VALUE v) { return FIXNUM_P(v) || RB_TYPE_P(v, T_BIGNUM); }

// An Integer as a position, with Integers beyond any vector cut as the glue's are.
inline ptrdiff_t Index(VALUE v) {
  if (FIXNUM_P(v)) return ClampIndex(FIX2LONG(v));
  return RBIGNUM_NEGATIVE_P(v) ? ClampIndex(PTRDIFF_MIN) : ClampIndex(PTRDIFF_MAX);
}

template <class T>
CheckedIterator<T, typename std::vector<T>::iterator> *ForwardIterator(VALUE v) {
  void *p = 0;
  if (!SWIG_IsOK(SWIG_ConvertPtr(v, &p, swig::Iterator::descriptor(), 0)) || !p) return 0;
  return dynamic_cast<CheckedIterator<T, typename std::vector<T>::iterator> *>(static_cast<swig::Iterator *>(p));
}

template <class T>
void CheckIterator(const std::vector<T> &v, VALUE arg, bool end_allowed) {
  CheckedIterator<T, typename std::vector<T>::iterator> *it = ForwardIterator<T>(arg);
  bool inside = true;
  Guarded([&] { inside = !it || it->Inside(v, end_allowed); });
  if (!inside) rb_raise(rb_eIndexError, "the iterator is not on an element of this vector");
}

template <class T>
VALUE NewVector(std::vector<T> **out) {
  *out = new std::vector<T>();
  return SWIG_NewPointerObj(SWIG_as_voidptr(*out), swig::type_info<std::vector<T> >(), SWIG_POINTER_OWN);
}

template <class T>
VALUE Front(int argc, VALUE *argv, VALUE self) {
  std::vector<T> *v = Receiver<T>(self);
  if (argc == 0 && v && v->empty()) rb_raise(rb_eIndexError, "front of an empty %s", Generated<T>::name);
  return Generated<T>::methods.front(argc, argv, self);
}

template <class T>
VALUE Back(int argc, VALUE *argv, VALUE self) {
  std::vector<T> *v = Receiver<T>(self);
  if (argc == 0 && v && v->empty()) rb_raise(rb_eIndexError, "back of an empty %s", Generated<T>::name);
  return Generated<T>::methods.back(argc, argv, self);
}

template <class T>
VALUE Erase(int argc, VALUE *argv, VALUE self) {
  std::vector<T> *v = Receiver<T>(self);
  if (v && argc == 1) CheckIterator(*v, argv[0], false);
  if (v && argc == 2) {
    CheckIterator(*v, argv[0], true);
    CheckIterator(*v, argv[1], true);
    CheckedIterator<T, typename std::vector<T>::iterator> *first = ForwardIterator<T>(argv[0]);
    CheckedIterator<T, typename std::vector<T>::iterator> *last = ForwardIterator<T>(argv[1]);
    size_t a = 0, b = 0;
    if (first && last && first->Position(*v, &a) && last->Position(*v, &b) && a > b) {
      rb_raise(rb_eIndexError, "the range to erase ends before it begins");
    }
  }
  return Generated<T>::methods.erase(argc, argv, self);
}

// insert(index, values...) inserts before the element at index (counted from the end
// when negative); an index equal to the size appends.
template <class T>
VALUE Insert(int argc, VALUE *argv, VALUE self) {
  std::vector<T> *v = Receiver<T>(self);
  if (!v || argc < 2 || !IsInteger(argv[0])) {
    if (v && argc >= 1 && !IsInteger(argv[0])) CheckIterator(*v, argv[0], true);
    return Generated<T>::methods.insert(argc, argv, self);
  }
  const ptrdiff_t len = static_cast<ptrdiff_t>(v->size());
  ptrdiff_t at = Index(argv[0]);
  if (at < 0) at += len;
  if (at < 0 || at > len) rb_raise(rb_eIndexError, "index %" PRIsVALUE " out of range", argv[0]);
  for (int k = 1; k < argc; ++k) CheckElement<T>(argv[k], "insert", k + 1);
  Guarded([&] {
    std::vector<T> values;
    for (int k = 1; k < argc; ++k) values.push_back(Element<T>(argv[k]));
    v->insert(v->begin() + at, values.begin(), values.end());
  });
  return self;
}

template <class T>
VALUE Unshift(int argc, VALUE *argv, VALUE self) {
  std::vector<T> *v = Receiver<T>(self);
  if (!v) return Generated<T>::methods.unshift(argc, argv, self);
  for (int k = 0; k < argc; ++k) CheckElement<T>(argv[k], "unshift", k + 2);
  Guarded([&] {
    std::vector<T> values;
    for (int k = 0; k < argc; ++k) values.push_back(Element<T>(argv[k]));
    v->insert(v->begin(), values.begin(), values.end());
  });
  return self;
}

// []=(index, value) grows the vector up to index; []=(start, length, vector) replaces
// the elements from start on, at most to the end, with the vector's elements.
template <class T>
VALUE SetItem(int argc, VALUE *argv, VALUE self) {
  std::vector<T> *v = Receiver<T>(self);
  if (!v || argc < 2 || !IsInteger(argv[0])) return Generated<T>::methods.setitem(argc, argv, self);
  const ptrdiff_t len = static_cast<ptrdiff_t>(v->size());
  ptrdiff_t at = Index(argv[0]);
  if (argc == 2) {
    if (at >= len) Guarded([&] { CheckCount<T>(static_cast<size_t>(at) + 1); });
    return Generated<T>::methods.setitem(argc, argv, self);
  }
  if (argc != 3 || !IsInteger(argv[1])) return Generated<T>::methods.setitem(argc, argv, self);
  ptrdiff_t length = Index(argv[1]);
  if (length < 0 || at < -len) return Generated<T>::methods.setitem(argc, argv, self);
  if (at < 0) at += len;
  if (at > len) rb_raise(rb_eIndexError, "index %" PRIsVALUE " out of range", argv[0]);
  if (length > len - at) length = len - at;
  VALUE source = argv[2];
  std::vector<T> *from = Receiver<T>(source);
  if (from == v) source = rb_funcall(source, rb_intern("dup"), 0);
  VALUE args[3] = {LONG2NUM(at), LONG2NUM(length), source};
  return Generated<T>::methods.setitem(3, args, self);
}

inline void NeedBlock() {
  if (!rb_block_given_p()) rb_raise(rb_eArgError, "no block given");
}

template <class T>
VALUE Each(int argc, VALUE *argv, VALUE self) {
  std::vector<T> *v = Receiver<T>(self);
  if (!v || argc != 0) return Generated<T>::methods.each(argc, argv, self);
  NeedBlock();
  for (size_t k = 0; k < v->size(); ++k) rb_yield(swig::from<T>((*v)[k]));
  return self;
}

template <class T, bool keep>
VALUE Filter(int argc, VALUE *argv, VALUE self) {
  std::vector<T> *v = Receiver<T>(self);
  if (!v || argc != 0) return (keep ? Generated<T>::methods.select : Generated<T>::methods.reject)(argc, argv, self);
  NeedBlock();
  std::vector<T> *out = 0;
  VALUE result = NewVector<T>(&out);
  for (size_t k = 0; k < v->size(); ++k) {
    const T element = (*v)[k];
    if (RTEST(rb_yield(swig::from<T>(element))) == keep) Guarded([&] { out->push_back(element); });
  }
  return result;
}

template <class T>
VALUE RejectBang(int argc, VALUE *argv, VALUE self) {
  std::vector<T> *v = Receiver<T>(self);
  if (!v || argc != 0) return Generated<T>::methods.reject_bang(argc, argv, self);
  NeedBlock();
  for (size_t k = 0; k < v->size();) {
    const bool drop = RTEST(rb_yield(swig::from<T>((*v)[k])));
    if (drop && k < v->size()) {
      v->erase(v->begin() + static_cast<ptrdiff_t>(k));
    } else {
      ++k;
    }
  }
  return self;
}

template <class T>
VALUE MapBang(int argc, VALUE *argv, VALUE self) {
  std::vector<T> *v = Receiver<T>(self);
  if (!v || argc != 0) return Generated<T>::methods.map_bang(argc, argv, self);
  if (!rb_block_given_p()) rb_raise(rb_eArgError, "No block given");
  for (size_t k = 0; k < v->size(); ++k) {
    VALUE r = rb_yield(swig::from<T>((*v)[k]));
    if (!SWIG_IsOK(swig::asval<T>(r, (T *)0))) {
      rb_raise(rb_eTypeError, "Yield block did not return a valid element for std::vector");
    }
    if (k < v->size()) (*v)[k] = Element<T>(r);
  }
  return self;
}

// The generated inspect reports a receiver without a native record through the binding's
// type error, whose text is the receiver's inspect: each class's inspect would call itself
// until the stack ran out. Such a receiver is shown as a plain object.
template <int Class>
struct GeneratedInspect {
  static RubyMethod method;
};
template <int Class> RubyMethod GeneratedInspect<Class>::method = 0;

template <int Class>
VALUE Inspect(int argc, VALUE *argv, VALUE self) {
  if (!RB_TYPE_P(self, T_DATA) || !DATA_PTR(self)) return rb_any_to_s(self);
  return GeneratedInspect<Class>::method(argc, argv, self);
}

template <int Class>
void GuardInspect(VALUE klass, RubyMethod generated) {
  GeneratedInspect<Class>::method = generated;
  rb_define_method(klass, "inspect", VALUEFUNC(Inspect<Class>), -1);
}

template <class T>
void Install(VALUE klass, const char *name, const GeneratedMethods &generated) {
  Generated<T>::name = name;
  Generated<T>::methods = generated;
  rb_define_method(klass, "front", VALUEFUNC(Front<T>), -1);
  rb_define_method(klass, "back", VALUEFUNC(Back<T>), -1);
  rb_define_method(klass, "erase", VALUEFUNC(Erase<T>), -1);
  rb_define_method(klass, "insert", VALUEFUNC(Insert<T>), -1);
  rb_define_method(klass, "unshift", VALUEFUNC(Unshift<T>), -1);
  rb_define_method(klass, "[]=", VALUEFUNC(SetItem<T>), -1);
  rb_define_method(klass, "each", VALUEFUNC(Each<T>), -1);
  rb_define_method(klass, "select", VALUEFUNC((Filter<T, true>)), -1);
  rb_define_method(klass, "reject", VALUEFUNC((Filter<T, false>)), -1);
  rb_define_method(klass, "reject!", VALUEFUNC(RejectBang<T>), -1);
  rb_define_method(klass, "delete_if", VALUEFUNC(RejectBang<T>), -1);
  if (generated.map_bang) rb_define_method(klass, "map!", VALUEFUNC(MapBang<T>), -1);
}

}  // namespace orvex_vectors
%}

%define %orvex_guard_vector(T, Name, MAP_BANG)
%init %{
  {
    orvex_vectors::GeneratedMethods generated = {
        _wrap_##Name##_front, _wrap_##Name##_back, _wrap_##Name##_erase, _wrap_##Name##_insert,
        _wrap_##Name##_unshift, _wrap_##Name##___setitem__, _wrap_##Name##_each, _wrap_##Name##_select,
        _wrap_##Name##_reject, _wrap_##Name##_rejectN___, MAP_BANG};
    orvex_vectors::Install<T>(SwigClass##Name.klass, #Name, generated);
  }
%}
%enddef
%orvex_guard_vector(float, FloatVector, _wrap_FloatVector_mapN___)
// The generated IntVector has no map!.
%orvex_guard_vector(int32_t, IntVector, 0)
%init %{
  orvex_vectors::GuardInspect<0>(SwigClassGC_VALUE.klass, _wrap_GC_VALUE_inspect);
  orvex_vectors::GuardInspect<1>(SwigClassConstIterator.klass, _wrap_ConstIterator_inspect);
  orvex_vectors::GuardInspect<2>(SwigClassIterator.klass, _wrap_Iterator_inspect);
  orvex_vectors::GuardInspect<3>(SwigClassFloatVector.klass, _wrap_FloatVector_inspect);
  orvex_vectors::GuardInspect<4>(SwigClassIntVector.klass, _wrap_IntVector_inspect);
%}
