/*
 * Parses JSON text into a Value tree, answers small questions about such values, and writes them
 * back as JSON text. Parse hands the text to nlohmann's SAX parser, whose events drive Builder;
 * Builder keeps a stack of open containers and places each new value in the innermost one. Writer
 * goes the other way, appending to one string while a stack of flags decides where commas belong;
 * it remembers the first unsupported number, and finish reports that instead of returning text.
 * Negative zero is kept through both directions: it is written as "-0" and read back as the float
 * -0.0.
 */
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace tavrel::json {

namespace {

bool isContainer(const Value& v) { return v.isArray() || v.isObject(); }

// Moves the containers held directly by `v` to `out` and empties `v`.
void takeChildren(Value& v, std::vector<Value>& out) {
  if (v.isArray()) {
    for (auto& e : v.asArray())
      if (isContainer(e)) out.push_back(std::move(e));
    v.asArray().clear();
  } else if (v.isObject()) {
    for (auto& [k, e] : v.asObject())
      if (isContainer(e)) out.push_back(std::move(e));
    v.asObject().clear();
  }
}

// Looks only at direct children, so the cost is one pass over this container and not over the
// whole tree.
bool hasNestedContainer(const Value& v) {
  if (v.isArray()) return std::any_of(v.asArray().begin(), v.asArray().end(), isContainer);
  if (v.isObject()) {
    for (const auto& [k, e] : v.asObject())
      if (isContainer(e)) return true;
  }
  return false;
}

}  // namespace

// Tears the tree down with a work list instead of recursion. Left to the nested destructors, each
// level of nesting would use more call stack, and a deep document could exhaust it. Scalars and
// containers of scalars leave at the first test without touching the list.
Value::~Value() {
  if (!hasNestedContainer(*this)) return;
  std::vector<Value> pending;
  takeChildren(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    takeChildren(v, pending);
  }  // each `v` dies with no nested container left, so its destructor is flat
}

// Integers above 2^53 in magnitude may be rounded by the conversion. Anything that is not a number
// gives 0, so a caller who must tell the two apart checks the kind first.
double Value::asNumber() const {
  switch (kind()) {
    case Kind::Int: return static_cast<double>(asInt());
    case Kind::Uint: return static_cast<double>(asUint());
    case Kind::Float: return asFloat();
    default: return 0;
  }
}

// With duplicate keys the last one wins: in {"a":1,"a":2} the lookup of "a" yields 2, which is why
// the loop does not stop at the first match. Null means the key is absent or this is not an
// object. The pointer refers into this object's storage, so changing the object may invalidate it.
const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  const Value* found = nullptr;
  for (const auto& [k, v] : asObject()) {
    if (k == key) found = &v;
  }
  return found;
}

const char* kindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int:
    case Value::Kind::Uint:
    case Value::Kind::Float: return "number";
    case Value::Kind::String: return "string";
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
  }
  return "value";
}

// An empty path stands for the document's top level, where there is no field to name.
Error decodeTypeError(const Value& v, std::string_view path, const char* type) {
  if (path.empty()) return errors::Errorf("json: cannot unmarshal {} into value of type {}", kindName(v.kind()), type);
  return errors::Errorf("json: cannot unmarshal {} into field {} of type {}", kindName(v.kind()), path, type);
}

// Tells whether v can be stored in an integer of the given width and signedness without loss.
// Floats are refused, even integral ones such as 1.0, with negative zero as the one exception.
bool intInRange(const Value& v, bool isSigned, int bits) {
  // "-0" is read as -0.0; for an integer it is plain 0.
  if (v.kind() == Value::Kind::Float) return v.asFloat() == 0 && std::signbit(v.asFloat());
  if (v.kind() == Value::Kind::Int) {
    int64_t x = v.asInt();
    // The width test comes first because shifting a 64-bit value by 64 is undefined. For 8
    // unsigned bits the accepted range is 0 to 255.
    if (!isSigned) return x >= 0 && (bits >= 64 || static_cast<uint64_t>(x) < (uint64_t{1} << bits));
    if (bits >= 64) return true;
    // For 8 bits lim is 128, so -128 passes and 128 does not.
    int64_t lim = int64_t{1} << (bits - 1);
    return x >= -lim && x < lim;
  }
  if (v.kind() == Value::Kind::Uint) {
    uint64_t x = v.asUint();
    // A signed target loses one bit to the sign: for int64 the value must stay below 2^63.
    int usable = isSigned ? bits - 1 : bits;
    return usable >= 64 || x < (uint64_t{1} << usable);
  }
  return false;
}

// ---- parsing: nlohmann's SAX parser builds our Value directly ----

namespace {

// Receives the parser's events in document order. Returning false from a callback stops the parse,
// and error then holds the message if one was set.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value()); }
  bool boolean(bool b) override { return put(Value(b)); }
  // Ordinals, among the integer tokens in document order, of those written
  // "-0": the parser hands them over as plain 0 and they become -0.0.
  std::vector<size_t> negativeZeros;

  bool number_integer(number_integer_t v) override {
    if (nextIsNegativeZero()) return put(Value(-0.0));
    return put(Value(static_cast<int64_t>(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (nextIsNegativeZero()) return put(Value(-0.0));
    // Whatever fits int64 is stored as Int, so Uint appears in a parsed tree only for values above
    // the int64 maximum, and equal integers always get the same kind.
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return put(Value(static_cast<int64_t>(v)));
    return put(Value(static_cast<uint64_t>(v)));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    // An integer too large for 64 bits comes here; it still counts among
    // the integer tokens.
    if (text.find_first_of(".eE") == string_t::npos) nextIsNegativeZero();
    return put(Value(static_cast<double>(v)));
  }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    // Depth is checked before the container is placed, so a refused document never grows past
    // kMaxDepth open levels.
    if (!enter()) return false;
    stack_.push_back(put(Value(Object{})) ? current() : nullptr);
    return true;
  }
  bool key(string_t& k) override {
    // Adds the member with a null placeholder, which the next put overwrites. Duplicate keys are
    // not merged; each gets its own entry.
    stack_.back()->asObject().emplace_back(std::move(k), Value());
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!enter()) return false;
    stack_.push_back(put(Value(Array{})) ? current() : nullptr);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drops the library's bracketed prefix: "[json.exception.parse_error.101] parse error" becomes
    // "parse error".
    if (auto pos = what.find("] "); pos != std::string::npos && what.front() == '[') what = what.substr(pos + 2);
    error = "json: " + what;
    return false;
  }

 private:
  bool enter() {
    if (stack_.size() < kMaxDepth) return true;
    error = "json: exceeded max depth";
    return false;
  }
  // Places v at the current position; the new slot becomes current().
  bool put(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      last_ = &root;
      return true;
    }
    // An array grows by one element, while an object already has its slot from key(), so only the
    // value of its last member is filled in.
    Value* top = stack_.back();
    if (top->isArray()) {
      top->asArray().push_back(std::move(v));
      last_ = &top->asArray().back();
    } else {
      top->asObject().back().second = std::move(v);
      last_ = &top->asObject().back().second;
    }
    return true;
  }
  Value* current() { return last_; }
  // Must run exactly once for each integer token, whichever callback receives it, or all later
  // ordinals shift. As negativeZeros is ascending, one cursor is enough: for [5, -0] it holds {1},
  // the first call returns false and the second true.
  bool nextIsNegativeZero() {
    const size_t ordinal = integers_++;
    if (zeroAt_ < negativeZeros.size() && negativeZeros[zeroAt_] == ordinal) {
      ++zeroAt_;
      return true;
    }
    return false;
  }
  size_t integers_ = 0;
  size_t zeroAt_ = 0;
  // The open containers, outermost first, as pointers into root's tree. They stay valid because
  // only the innermost container grows; a parent's vector can reallocate only after its child was
  // closed and popped.
  std::vector<Value*> stack_;
  Value* last_ = nullptr;
};

// The ordinals of the integer tokens spelled "-0" (outside strings), in
// document order. Only a document that parses is trusted with the result, and
// in one that does, the number tokens are exactly the runs scanned here.
std::vector<size_t> negativeZeroIntegers(std::string_view text) {
  std::vector<size_t> out;
  size_t ordinal = 0;
  bool inString = false, escape = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escape) escape = false;
      else if (c == '\\') escape = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t end = i;
    bool integer = true;
    while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) {
      if (text[end] == '.' || text[end] == 'e' || text[end] == 'E') integer = false;
      ++end;
    }
    if (integer) {
      // For [1, "-0", -0.0, -0] the result is {1}: the string is skipped, -0.0 is no integer and
      // takes no ordinal, and the final token is the second integer.
      if (text.substr(i, end - i) == "-0") out.push_back(ordinal);
      ++ordinal;
    }
    // The loop's own increment then lands on the first character after the number.
    i = end - 1;
  }
  return out;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  // The parser takes a NUL byte for the end of the text ("123\0" would pass);
  // JSON text holds none outside strings and none unescaped inside them.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos)
    return Fail(errors::Errorf("json: invalid character '\\x00' at offset {}", nul));
  Builder b;
  // Go and this writer spell negative zero "-0"; it reads back as -0.0, not
  // as the integer 0, so that a float field keeps its sign.
  if (text.find("-0") != std::string_view::npos) b.negativeZeros = negativeZeroIntegers(text);
  // The final true asks for strict parsing: anything but whitespace after the first value is an
  // error.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  if (!ok) return Fail(errors::New(b.error.empty() ? "json: invalid document" : b.error));
  return std::move(b.root);
}

// ---- writing ----

void Writer::separate() {
  // Runs before every value and key. A value right after its key needs no comma; otherwise the
  // innermost container's flag tells whether this is its first item. At the top level there is no
  // flag and nothing is written.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void Writer::integer(int64_t v) {
  separate();
  // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::uinteger(uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  separate();
  if (!std::isfinite(v)) {
    // Only the first such error is kept. The null keeps the output well formed while the caller
    // goes on writing, though finish will discard it.
    if (!err_) {
      err_ = errors::Errorf("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    }
    out_ += "null";
    return;
  }
  double a = std::fabs(v);
  // Plain notation is used from 1e-6 up to but excluding 1e21, and for zero, whose sign survives
  // as "-0".
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  if (!exp && a >= 1e16) {
    // Fixed notation would spell out the exact binary value
    // (999999999999999868928); the readable form is the shortest digits that
    // read back, padded with zeros (999999999999999900000), as Go writes it.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, r.ptr);
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
      if (c >= '0' && c <= '9') digits += c;
    int exponent = 0;
    std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);  // "e+NN": a >= 1e16
    if (v < 0) out_ += '-';
    out_ += digits;
    // In the example above the 16 digits carry exponent 20, so 20 + 1 - 16 = 5 zeros follow. The
    // count cannot go negative: shortest form has at most 17 digits and the exponent is at least
    // 16.
    out_.append(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // Shorten a two-digit negative exponent: 1e-07 -> 1e-7.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out_ += s;
}

void Writer::string(std::string_view s) {
  separate();
  static const char hex[] = "0123456789abcdef";
  out_ += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out_ += "\\u00";
            out_ += hex[c >> 4];
            out_ += hex[c & 0xf];
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: validate, replace invalid bytes with U+FFFD.
    int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The length test keeps the loop below from reading past the end when the string stops in the
    // middle of a sequence.
    bool valid = len > 0 && i + len <= s.size();
    uint32_t cp = 0;
    if (valid) {
      // Keeps the payload bits of the lead byte. For C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29
      // gives U+00E9.
      cp = c & (0x7f >> len);
      for (int k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xc0) != 0x80) {
          valid = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3f);
      }
    }
    if (valid) {
      // Reject overlong forms, surrogates and values past U+10FFFF.
      static const uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < minFor[len] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) valid = false;
    }
    if (!valid) {
      out_ += "\\ufffd";
      // Skips one byte only, so a valid character right after a broken lead byte is not swallowed.
      // E2 82 followed by 'A' gives two replacements and then 'A'.
      ++i;
      continue;
    }
    // Both are legal in JSON strings, but older JavaScript treats them as line ends inside string
    // literals.
    if (cp == 0x2028 || cp == 0x2029) {
      out_ += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out_.append(s.substr(i, len));
    }
    i += len;
  }
  out_ += '"';
}

void Writer::beginObject() {
  separate();
  out_ += '{';
  first_.push_back(true);
}

// string() has already placed the comma, so afterKey_ is raised only afterwards, to keep the
// coming value from adding another.
void Writer::key(std::string_view k) {
  string(k);
  out_ += ':';
  afterKey_ = true;
}

void Writer::endObject() {
  out_ += '}';
  first_.pop_back();
}

void Writer::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
}

void Writer::endArray() {
  out_ += ']';
  first_.pop_back();
}

// Members are written in stored order, duplicates included.
void Writer::value(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: null(); break;
    case K::Bool: boolean(v.asBool()); break;
    case K::Int: integer(v.asInt()); break;
    case K::Uint: uinteger(v.asUint()); break;
    case K::Float: number(v.asFloat()); break;
    case K::String: string(v.asString()); break;
    case K::Array:
      beginArray();
      for (const auto& e : v.asArray()) value(e);
      endArray();
      break;
    case K::Object:
      beginObject();
      for (const auto& [k, e] : v.asObject()) {
        key(k);
        value(e);
      }
      endObject();
      break;
  }
}

// Callable only on an expiring Writer, since the text is moved out rather than copied.
Result<std::string> Writer::finish() && {
  if (err_) return Fail(*err_);
  return std::move(out_);
}

}  // namespace tavrel::json
