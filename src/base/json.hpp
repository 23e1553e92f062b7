// The one JSON codec of the system: files, events, bridge results and
// digests all go through it.
//
// Encoding is compact with keys in declared order; integers plain; floats in
// the shortest form that reads back, without exponent for magnitudes from
// 1e-6 up to 1e21 ("60", "12.5", "1e+21", "1e-7"); "<", ">", "&", U+2028
// and U+2029 escaped as \u003c…; invalid UTF-8 replaced by U+FFFD; empty
// lists written as null; NaN and infinities refused.
//
// Decoding: a missing key or null leaves the zero value, unknown keys are
// ignored, a wrong type is an error. "-0" reads as the float -0.0 (a float
// field keeps the sign), which an integer field takes as 0. Text holding a
// NUL byte is refused.
//
// A record takes part by declaring its fields once:
//
//   struct Aspect {
//     int64_t Width = 0, Height = 0;
//     using JsonRecord = void;
//     template <class S, class V> static void fields(S& s, V& v) {
//       v("width", s.Width);
//       v("height", s.Height);
//       v.omitEmpty("note", s.Note);   // left out when empty
//     }
//   };
//   Result<std::string> text = json::Marshal(aspect);
//   Result<Aspect> back = json::Unmarshal<Aspect>(text);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tavrel::json {

class Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // members in document order

// A parsed JSON document.
class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(int64_t v) : v_(v) {}
  Value(uint64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Frees nested containers with a work list, not by recursion, so that no
  // depth of nesting can exhaust the stack.
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isObject() const { return kind() == Kind::Object; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isString() const { return kind() == Kind::String; }
  bool isNumber() const { return kind() == Kind::Int || kind() == Kind::Uint || kind() == Kind::Float; }

  bool asBool() const { return std::get<bool>(v_); }
  int64_t asInt() const { return std::get<int64_t>(v_); }
  uint64_t asUint() const { return std::get<uint64_t>(v_); }
  double asFloat() const { return std::get<double>(v_); }
  // Any number as a double.
  double asNumber() const;
  const std::string& asString() const { return std::get<std::string>(v_); }
  const Array& asArray() const { return std::get<Array>(v_); }
  const Object& asObject() const { return std::get<Object>(v_); }
  Array& asArray() { return std::get<Array>(v_); }
  Object& asObject() { return std::get<Object>(v_); }

  // The member `key` of an object (the last one when repeated), or nullptr.
  const Value* find(std::string_view key) const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object> v_;
};

// "null", "bool", "number", "string", "array", "object".
const char* kindName(Value::Kind k);

// Deepest nesting of arrays and objects that Parse accepts; a deeper
// document is a decode error ("json: exceeded max depth").
inline constexpr size_t kMaxDepth = 1000;

Result<Value> Parse(std::string_view text);

// Compact writer with the formatting rules above.
class Writer {
 public:
  void null();
  void boolean(bool b);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void number(double v);  // NaN or infinity records an error
  void string(std::string_view s);
  void beginObject();
  void key(std::string_view k);
  void endObject();
  void beginArray();
  void endArray();
  void value(const Value& v);

  // The text, or the first error met while writing.
  Result<std::string> finish() &&;

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
  std::optional<Error> err_;
};

template <class T>
concept Record = requires { typename T::JsonRecord; };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (IsVector<T>::value || IsStringMap<T>::value) return v.empty();
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else return false;
}

template <class T>
void write(Writer& w, const T& v);

struct EncodeVisitor {
  Writer& w;
  template <class T>
  void operator()(std::string_view key, const T& v) {
    w.key(key);
    write(w, v);
  }
  template <class T>
  void omitEmpty(std::string_view key, const T& v) {
    if (!isEmpty(v)) (*this)(key, v);
  }
};

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) w.string(v);
  else if constexpr (std::is_same_v<T, const char*>) w.string(v);
  else if constexpr (std::is_same_v<T, bool>) w.boolean(v);
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) w.integer(v);
  else if constexpr (std::is_integral_v<T>) w.uinteger(v);
  else if constexpr (std::is_floating_point_v<T>) w.number(v);
  else if constexpr (std::is_same_v<T, Value>) w.value(v);
  else if constexpr (IsOptional<T>::value) {
    if (v) write(w, *v);
    else w.null();
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) {
      w.null();
      return;
    }
    w.beginArray();
    for (const auto& e : v) write(w, e);
    w.endArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.beginObject();  // std::map iterates in key order, as sorted maps must
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.endObject();
  } else {
    static_assert(Record<T>, "type has no JSON form");
    w.beginObject();
    EncodeVisitor vis{w};
    T::fields(v, vis);
    w.endObject();
  }
}

template <class T>
Result<std::string> Marshal(const T& v) {
  Writer w;
  write(w, v);
  return std::move(w).finish();
}

// ---- decoding ----

struct DecodeError {
  std::string path;
  std::string message;
};

template <class T>
const char* typeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return "int64";
  else if constexpr (std::is_integral_v<T>) return "uint64";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (IsVector<T>::value) return "array";
  else return "object";
}

Error decodeTypeError(const Value& v, std::string_view path, const char* type);
bool intInRange(const Value& v, bool isSigned, int bits);

template <class T>
std::optional<Error> read(const Value& v, T& out, const std::string& path);

struct DecodeVisitor {
  const Value& obj;
  const std::string& path;
  std::optional<Error> err;
  template <class T>
  void operator()(std::string_view key, T& field) {
    if (err) return;
    if (const Value* m = obj.find(key)) {
      std::string sub = path.empty() ? std::string(key) : path + "." + std::string(key);
      err = read(*m, field, sub);
    }
  }
  template <class T>
  void omitEmpty(std::string_view key, T& field) {
    (*this)(key, field);
  }
};

template <class T>
std::optional<Error> read(const Value& v, T& out, const std::string& path) {
  if (v.isNull()) {
    if constexpr (IsOptional<T>::value) out.reset();
    return std::nullopt;
  }
  using K = Value::Kind;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.isString()) return decodeTypeError(v, path, typeName<T>());
    out = v.asString();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind() != K::Bool) return decodeTypeError(v, path, typeName<T>());
    out = v.asBool();
  } else if constexpr (std::is_integral_v<T>) {
    if (!intInRange(v, std::is_signed_v<T>, sizeof(T) * 8)) return decodeTypeError(v, path, typeName<T>());
    out = v.kind() == K::Int ? static_cast<T>(v.asInt()) : v.kind() == K::Uint ? static_cast<T>(v.asUint()) : T{};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.isNumber()) return decodeTypeError(v, path, typeName<T>());
    out = static_cast<T>(v.asNumber());
  } else if constexpr (std::is_same_v<T, Value>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (auto e = read(v, inner, path)) return e;
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!v.isArray()) return decodeTypeError(v, path, typeName<T>());
    T list;
    list.reserve(v.asArray().size());
    for (size_t i = 0; i < v.asArray().size(); ++i) {
      typename T::value_type e{};
      if (auto err = read(v.asArray()[i], e, path + "[" + std::to_string(i) + "]")) return err;
      list.push_back(std::move(e));
    }
    out = std::move(list);
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.isObject()) return decodeTypeError(v, path, "object");
    T m;
    for (const auto& [k, e] : v.asObject()) {
      typename T::mapped_type x{};
      if (auto err = read(e, x, path.empty() ? k : path + "." + k)) return err;
      m[k] = std::move(x);
    }
    out = std::move(m);
  } else {
    static_assert(Record<T>, "type has no JSON form");
    if (!v.isObject()) return decodeTypeError(v, path, "object");
    DecodeVisitor vis{v, path, std::nullopt};
    T::fields(out, vis);
    return vis.err;
  }
  return std::nullopt;
}

// Decodes `v` into a fresh T.
template <class T>
Result<T> FromValue(const Value& v) {
  T out{};
  if (auto err = read(v, out, "")) return Fail(*err);
  return out;
}

template <class T>
Result<T> Unmarshal(std::string_view text) {
  auto v = TRY(Parse(text));
  return FromValue<T>(v);
}

}  // namespace tavrel::json
