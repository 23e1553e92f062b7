/*
 * Pins down the exact text the JSON codec writes, the values and error messages it reads back, and
 * its limit on nesting. Encoding checks mostly go through enc and compare whole strings, so one
 * changed byte of output fails them; decoding goes through Parse for free-form values and
 * Unmarshal for records. The sample records list their members once, in a static fields template
 * that serves both directions. Each test builds its own input, and no state passes between them.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrel::json {
namespace {

std::string enc(const auto& v) { return Marshal(v).value(); }

TEST(JsonEncode, NumbersInShortestGoForm) {
  // The switch to an exponent is tested on both sides: 1e20 and 1e-6 are spelled out, 1e21 and
  // 1e-7 are not. The literal 9007199254740993.0 is 2^53 + 1, which no double holds, so it is
  // already 9007199254740992 before Marshal sees it.
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {60.0, "60"},       {12.5, "12.5"},       {1e21, "1e+21"},  {1e-7, "1e-7"},
      {1e-6, "0.000001"}, {1e20, "100000000000000000000"},        {0.1, "0.1"},
      {-0.0, "-0"},       {1.5e-10, "1.5e-10"}, {123456.789, "123456.789"}, {5e-324, "5e-324"},
      {-2.5e22, "-2.5e+22"},
      // From 1e16 on, the shortest digits padded with zeros, never the exact
      // binary value spelled out.
      {999999999999999868928.0, "999999999999999900000"}, {1.8e16, "18000000000000000"},
      {-123456789012345678e3, "-123456789012345680000"}, {1e16, "10000000000000000"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.v), c.want) << c.v;
  EXPECT_EQ(enc(int64_t{-42}), "-42");
  EXPECT_EQ(enc(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
}

TEST(JsonEncode, NonFiniteNumbersAreRefused) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // The bad number follows a good one, so a failing element has to fail the whole list.
    auto r = Marshal(std::vector<double>{1, v});
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.error().message().rfind("json: unsupported value: ", 0), 0u);
  }
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\b\f")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"Русский 中文 😀", "\"Русский 中文 😀\""},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {std::string("nul\0", 4), R"("nul\u0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.in), c.want) << c.in;
}

struct Inner {
  int64_t n = 0;
  using JsonRecord = void;
  // S is deduced, so the same list can bind to a const record or to one being filled.
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("n", s.n);
  }
};

struct Outer {
  std::string name;
  double ratio = 0;
  int64_t count = 0;
  uint64_t rev = 0;
  bool flag = false;
  std::vector<Inner> items;
  std::optional<Inner> maybe;
  std::string note;
  std::map<std::string, int64_t> tags;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    // The order of these calls is the order of keys in the output. Renaming a key here changes
    // both what is written and what is read.
    v("name", s.name);
    v("ratio", s.ratio);
    v("count", s.count);
    v("rev", s.rev);
    v("flag", s.flag);
    v("items", s.items);
    v("maybe", s.maybe);
    // An empty member listed this way loses its key altogether, whereas the empty items above
    // still appears as null.
    v.omitEmpty("note", s.note);
    v.omitEmpty("tags", s.tags);
  }
};

TEST(JsonRecord, DeclaredOrderEmptyListsNullOmitEmpty) {
  Outer o;
  EXPECT_EQ(enc(o), R"({"name":"","ratio":0,"count":0,"rev":0,"flag":false,"items":null,"maybe":null})");
  o.items = {{1}, {2}};
  o.maybe = Inner{3};
  o.note = "n";
  // Inserted as z, a but expected as a, z, since std::map iterates in key order.
  o.tags = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(enc(o),
            R"({"name":"","ratio":0,"count":0,"rev":0,"flag":false,"items":[{"n":1},{"n":2}],"maybe":{"n":3},"note":"n","tags":{"a":2,"z":1}})");
}

TEST(JsonRecord, DecodeZeroForMissingAndNullIgnoresUnknown) {
  // The rev value is the largest uint64, which would not survive a trip through int64 or double.
  // The count key is absent, and extra has a nested value that must be skipped whole.
  auto o = Unmarshal<Outer>(R"({"name":"x","items":null,"maybe":null,"extra":{"deep":[1,2]},"ratio":60,"rev":18446744073709551615})");
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->name, "x");
  EXPECT_TRUE(o->items.empty());
  EXPECT_FALSE(o->maybe.has_value());
  EXPECT_EQ(o->ratio, 60.0);
  EXPECT_EQ(o->rev, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(o->count, 0);
  // The encoded form reads back to the same record.
  o->items = {{7}};
  o->maybe = Inner{-1};
  // Outer defines no equality, so the two records are compared through their encoded text.
  auto back = Unmarshal<Outer>(enc(*o));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(enc(*back), enc(*o));
}

TEST(JsonRecord, WrongTypesAreErrors) {
  // The message names the path to the failing member, such as items[0].n, and says "value" when
  // the mismatch is at the top level. A negative or fractional number in an integer field is
  // reported as a plain number mismatch.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into field name of type string"},
      {R"({"count":1.5})", "json: cannot unmarshal number into field count of type int64"},
      {R"({"rev":-1})", "json: cannot unmarshal number into field rev of type uint64"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"items":[{"n":"1"}]})", "json: cannot unmarshal string into field items[0].n of type int64"},
      {R"({"items":{}})", "json: cannot unmarshal object into field items of type array"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<Outer>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(JsonParse, SyntaxErrorsAndValues) {
  for (const char* bad : {"[", "{\"a\":", "", "{\"a\" 1}", "[1,]"}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u);
  }
  auto v = Parse(R"( {"a":[1,-2,3.5,"s",true,null,{"b":{}}],"a":0} )").value();
  ASSERT_TRUE(v.isObject());
  EXPECT_EQ(v.find("a")->asInt(), 0);  // last duplicate wins
  // Both "a" members are kept in text order, so index 0 is the array that find passes over.
  // Writing v out again below repeats both.
  const auto& arr = v.asObject()[0].second.asArray();
  EXPECT_EQ(arr.size(), 7u);
  EXPECT_EQ(arr[1].asInt(), -2);
  EXPECT_EQ(arr[2].asFloat(), 3.5);
  // A writer given no value finishes with empty text, not an error.
  EXPECT_EQ(Writer{}.finish().value(), "");
  Writer w;
  w.value(v);
  EXPECT_EQ(std::move(w).finish().value(), R"({"a":[1,-2,3.5,"s",true,null,{"b":{}}],"a":0})");
}

TEST(JsonParse, NulBytesAreRefusedWherePlaced) {
  // The parser beneath would take a NUL byte for the end of the text.
  for (std::string_view bad : {std::string_view("123\0", 4), std::string_view("[1]\0garbage", 12),
                               std::string_view("\0", 1), std::string_view("\"a\0\"", 4)}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.has_value()) << bad.size();
    EXPECT_EQ(r.error().message().rfind("json: invalid character '\\x00' at offset ", 0), 0u);
  }
  // The escaped form is legal and decodes to a string of one zero byte.
  EXPECT_EQ(Parse("\"\\u0000\"")->asString(), std::string(1, '\0'));
}

struct SignedRec {
  // Defaults of 1 keep a member that decoding left untouched from passing for a decoded zero.
  double F = 1;
  int64_t I = 1;
  uint32_t U = 1;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("f", s.F);
    v("i", s.I);
    v("u", s.U);
  }
};

TEST(JsonParse, NegativeZeroKeepsItsSignInAFloatAndIsZeroForAnInteger) {
  using Rec = SignedRec;
  ASSERT_EQ(enc(Rec{-0.0, 0, 0}), R"({"f":-0,"i":0,"u":0})");
  auto back = Unmarshal<Rec>(R"({"f":-0,"i":-0,"u":-0})");
  ASSERT_TRUE(back) << back.error().message();
  // -0.0 compares equal to 0, so only signbit can tell them apart.
  EXPECT_TRUE(back->F == 0 && std::signbit(back->F));
  EXPECT_EQ(back->I, 0);
  EXPECT_EQ(back->U, 0u);
  EXPECT_EQ(enc(*back), R"({"f":-0,"i":0,"u":0})");  // loaded then saved, the same text
  // Only a number token "-0" is one; strings, -0.5 and -05 are not.
  auto v = Parse(R"(["-0",-0,-0.5,0,-0e0,-10,[-0]])").value();
  // Indexes follow the text: -0 and -0e0 become floats that keep the sign, a plain 0 stays an Int,
  // and the last element checks a -0 one level down.
  const auto& a = v.asArray();
  EXPECT_EQ(a[0].asString(), "-0");
  EXPECT_TRUE(a[1].kind() == Value::Kind::Float && std::signbit(a[1].asFloat()));
  EXPECT_EQ(a[2].asFloat(), -0.5);
  EXPECT_EQ(a[3].kind(), Value::Kind::Int);
  EXPECT_TRUE(std::signbit(a[4].asFloat()));
  EXPECT_EQ(a[5].asInt(), -10);
  EXPECT_TRUE(std::signbit(a[6].asArray()[0].asFloat()));
  EXPECT_FALSE(Parse("-05").has_value());
  // An integer past 64 bits is read as a float and still counted.
  auto big = Parse("[99999999999999999999999,-0,1]").value();
  EXPECT_TRUE(std::signbit(big.asArray()[1].asFloat()));
  EXPECT_EQ(big.asArray()[2].asInt(), 1);
}

TEST(JsonParse, NestingIsLimitedAndDeepValuesDieWithoutRecursion) {
  auto nested = [](size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // At the limit a document still parses; one level more is a decode error.
  EXPECT_TRUE(Parse(nested(kMaxDepth, '[', ']')).has_value());
  // The second and third inputs are never closed, so the depth message also shows that the limit
  // is hit before the missing end is noticed.
  for (const std::string& deep : {nested(kMaxDepth + 1, '[', ']'), std::string(1000000, '['),
                                  [] {
                                    std::string s;
                                    for (int i = 0; i < 200000; ++i) s += "{\"a\":";
                                    return s;
                                  }()}) {
    auto r = Parse(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "json: exceeded max depth");
  }
  auto asRecord = Unmarshal<Outer>(R"({"items":)" + std::string(5000, '[') + "]");
  EXPECT_FALSE(asRecord.has_value());

  // A value built by hand far deeper than any parsed one is destroyed
  // (and so replaced or copied out of scope) without exhausting the stack.
  {
    Value v = Array{};
    // Each pass moves the value built so far into a new one-element array, adding one level
    // without copying the levels below.
    for (int i = 0; i < 1000000; ++i) {
      Array a;
      a.push_back(std::move(v));
      v = Value(std::move(a));
    }
    Value o = Object{};
    // The same depth through object members, since destruction must cope with both kinds of
    // container.
    for (int i = 0; i < 1000000; ++i) {
      Object m;
      m.emplace_back("k", std::move(o));
      o = Value(std::move(m));
    }
  }
  // Getting here is the check: running out of stack would have killed the process.
  SUCCEED();
}

}  // namespace
}  // namespace tavrel::json
