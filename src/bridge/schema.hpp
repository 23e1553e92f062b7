// The page contract's description of bound methods and the records they
// carry, read from the declarations themselves: a method's argument and
// result types as `BindTyped` binds them, a record's fields as its `fields`
// declares them (json.hpp), walked with a visitor of their own.
//
// A type is written as JSON: "string", "bool", "int", "uint", "float",
// "any" (a json::Value), "void" (a result of none), {"list": T} (an empty
// list is written as null), {"map": T} (text keys), {"optional": T} (null
// when empty) or {"record": K}, K being the key of an entry in the
// registry. A record entry holds its C++ name and its fields in declared
// order, each with its key, its type, whether it is left out when empty,
// and for a scalar the value of a default-constructed record (what a
// decoder leaves for a missing key).
//
// Only the contract generator walks these; the program carries one
// function pointer per method.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"

namespace tavrel::bridge::schema {

// Records met while describing, by key (the C++ type's spelling).
struct Registry {
  std::map<std::string, json::Value> records;
};

namespace detail {

// The compiler's spelling of T ("tavrel::model::Clip").
template <class T>
constexpr std::string_view typeSpelling() {
  std::string_view p = __PRETTY_FUNCTION__;
  const size_t b = p.find("T = ") + 4;
  return p.substr(b, p.find_first_of(";]", b) - b);
}

template <class T>
json::Value describe(Registry& r);

template <class T>
json::Value defaultOf(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return json::Value(v);
  else if constexpr (std::is_same_v<T, bool>) return json::Value(v);
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return json::Value(int64_t(v));
  else if constexpr (std::is_integral_v<T>) return json::Value(uint64_t(v));
  else if constexpr (std::is_floating_point_v<T>) return json::Value(double(v));
  else return json::Value();
}

struct FieldVisitor {
  Registry& r;
  json::Array fields;
  template <class F>
  void add(std::string_view key, const F& f, bool omitEmpty) {
    json::Object o;
    o.emplace_back("key", std::string(key));
    o.emplace_back("type", describe<F>(r));
    o.emplace_back("omitEmpty", omitEmpty);
    if (json::Value d = defaultOf(f); !d.isNull()) o.emplace_back("default", std::move(d));
    fields.emplace_back(std::move(o));
  }
  // A field its record writes as text with a function of its own.
  void text(std::string_view key) {
    fields.emplace_back(json::Object{{"key", std::string(key)}, {"type", "string"}, {"omitEmpty", false}});
  }
  template <class F>
  void operator()(std::string_view key, F& f) {
    add(key, f, false);
  }
  template <class F>
  void omitEmpty(std::string_view key, F& f) {
    add(key, f, true);
  }
};

// speech::timeField writes a time as RFC 3339 text; found by argument-
// dependent lookup through the visitor.
template <class T>
void timeField(FieldVisitor& v, std::string_view key, const T&) {
  v.text(key);
}

template <class T>
json::Value describe(Registry& r) {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return "int";
  else if constexpr (std::is_integral_v<T>) return "uint";
  else if constexpr (std::is_floating_point_v<T>) return "float";
  else if constexpr (std::is_same_v<T, json::Value>) return "any";
  else if constexpr (json::IsOptional<T>::value) return json::Object{{"optional", describe<typename T::value_type>(r)}};
  else if constexpr (json::IsVector<T>::value) return json::Object{{"list", describe<typename T::value_type>(r)}};
  else if constexpr (json::IsStringMap<T>::value) return json::Object{{"map", describe<typename T::mapped_type>(r)}};
  else {
    static_assert(json::Record<T>, "type has no JSON form");
    std::string key(typeSpelling<T>());
    if (!r.records.contains(key)) {
      r.records[key] = nullptr;  // a record that reaches itself stops here
      T instance{};
      FieldVisitor vis{r, {}};
      T::fields(instance, vis);
      r.records[key] = json::Object{{"cpp", key}, {"fields", std::move(vis.fields)}};
    }
    return json::Object{{"record", key}};
  }
}

}  // namespace detail

// The type of T, its records added to `r`.
template <class T>
json::Value Describe(Registry& r) {
  if constexpr (std::is_void_v<T>) return "void";
  else return detail::describe<std::remove_cvref_t<T>>(r);
}

// {"args": [types], "result": type} of a method `Result<R>(ctx, A...)`.
template <class R, class... A>
json::Value DescribeMethod(Registry& r) {
  json::Array args;
  (args.push_back(Describe<A>(r)), ...);
  json::Value result = Describe<R>(r);
  return json::Object{{"args", std::move(args)}, {"result", std::move(result)}};
}

using MethodDescriber = json::Value (*)(Registry&);

}  // namespace tavrel::bridge::schema
