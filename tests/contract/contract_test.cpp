// The page contract: the committed schema (what the page's types are
// generated from) is the one the core's declarations give, its method IDs
// are the bridge's, and the schema visitor reads records as the codec
// writes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "bridge/bridge.hpp"
#include "bridge/schema.hpp"
#include "contract_schema.hpp"

namespace tavrel {
namespace {

std::string committedSchema() {
  std::ifstream f(TAVREL_CONTRACT_SCHEMA, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Contract, CommittedSchemaIsTheDeclaredOne) {
  auto schema = contract::Schema();
  ASSERT_TRUE(schema) << schema.error().message();
  EXPECT_EQ(committedSchema(), contract::Pretty(*schema)) << "run `make contract`";
}

// An old page and a new core agree on every ID: each is the hash of its
// name, so only a renamed method changes one, and the hash itself is pinned.
TEST(Contract, MethodIDsAreTheBridgesAndPinned) {
  auto doc = json::Parse(committedSchema());
  ASSERT_TRUE(doc) << doc.error().message();
  const json::Value* methods = doc->find("methods");
  ASSERT_TRUE(methods && methods->isArray());
  std::map<std::string, uint64_t> ids;
  for (const auto& m : methods->asArray()) {
    const std::string service = m.find("service")->asString(), name = m.find("name")->asString();
    const uint64_t id = m.find("id")->kind() == json::Value::Kind::Uint ? m.find("id")->asUint()
                                                                        : uint64_t(m.find("id")->asInt());
    EXPECT_EQ(id, bridge::MethodID(service, name)) << service << "." << name;
    ids[service + "." + name] = id;
  }
  EXPECT_EQ(ids.at("StoreService.GetSnapshot"), 2125937888u);
  EXPECT_EQ(ids.at("SystemService.MediaURL"), 4173939885u);
  EXPECT_GT(ids.size(), 50u) << "every service's methods are in the schema";
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The generator's event table is the one list of topics: every topic the
// sources that emit name ("job:done", in a file calling EmitRecord or the
// header beside it) is in the schema, and the schema names no other.
TEST(Contract, EventTableHoldsEveryEmittedTopic) {
  auto doc = json::Parse(committedSchema());
  ASSERT_TRUE(doc);
  std::set<std::string> schemaTopics;
  for (const auto& e : doc->find("events")->asArray()) schemaTopics.insert(e.find("topic")->asString());

  const std::regex topic(R"re("([a-z]+:[a-z]+)")re");
  std::set<std::string> emitted;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(TAVREL_SOURCE_DIR "/src")) {
    const auto& path = entry.path();
    if (path.extension() != ".cpp") continue;
    const std::string text = readFile(path);
    if (text.find("EmitRecord(") == std::string::npos) continue;
    std::filesystem::path header = path;
    header.replace_extension(".hpp");
    const std::string both = text + (std::filesystem::exists(header) ? readFile(header) : "");
    for (std::sregex_iterator it(both.begin(), both.end(), topic), end; it != end; ++it) emitted.insert((*it)[1]);
  }
  EXPECT_GE(emitted.size(), 11u);
  EXPECT_EQ(emitted, schemaTopics);
}

}  // namespace

// Records of every kind of field, named (an anonymous namespace has no
// stable spelling).
namespace fixture {

struct Inner {
  std::string Name = "x";
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("name", s.Name);
  }
};

template <class T>
struct Box {
  T Data;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("data", s.Data);
  }
};

struct Outer {
  int64_t Count = -1;
  double Ratio = 0.5;
  bool On = true;
  uint64_t Rev = 0;
  std::vector<Inner> Items;
  std::optional<Inner> Maybe;
  std::map<std::string, int64_t> Tally;
  json::Value Raw;
  std::string Note;
  Box<std::vector<Inner>> Boxed;
  using JsonRecord = void;
  template <class S, class V>
  static void fields(S& s, V& v) {
    v("count", s.Count);
    v("ratio", s.Ratio);
    v("on", s.On);
    v("rev", s.Rev);
    v("items", s.Items);
    v("maybe", s.Maybe);
    v("tally", s.Tally);
    v("raw", s.Raw);
    v.omitEmpty("note", s.Note);
    v("boxed", s.Boxed);
  }
};

}  // namespace fixture

namespace {

using fixture::Inner;
using fixture::Outer;

TEST(Contract, VisitorReadsFieldsTypesAndDefaults) {
  bridge::schema::Registry reg;
  json::Value sig = bridge::schema::DescribeMethod<Outer, int64_t, std::vector<std::string>>(reg);
  EXPECT_EQ(*json::Marshal(sig),
            R"({"args":["int",{"list":"string"}],"result":{"record":"tavrel::fixture::Outer"}})");
  EXPECT_EQ(*json::Marshal(bridge::schema::DescribeMethod<void>(reg)), R"({"args":[],"result":"void"})");

  ASSERT_EQ(reg.records.size(), 3u);
  EXPECT_EQ(*json::Marshal(reg.records.at("tavrel::fixture::Outer")),
            R"({"cpp":"tavrel::fixture::Outer","fields":[)"
            R"({"key":"count","type":"int","omitEmpty":false,"default":-1},)"
            R"({"key":"ratio","type":"float","omitEmpty":false,"default":0.5},)"
            R"({"key":"on","type":"bool","omitEmpty":false,"default":true},)"
            R"({"key":"rev","type":"uint","omitEmpty":false,"default":0},)"
            R"({"key":"items","type":{"list":{"record":"tavrel::fixture::Inner"}},"omitEmpty":false},)"
            R"({"key":"maybe","type":{"optional":{"record":"tavrel::fixture::Inner"}},"omitEmpty":false},)"
            R"({"key":"tally","type":{"map":"int"},"omitEmpty":false},)"
            R"({"key":"raw","type":"any","omitEmpty":false},)"
            R"({"key":"note","type":"string","omitEmpty":true,"default":""},)"
            R"({"key":"boxed","type":{"record":"tavrel::fixture::Box\u003cstd::vector\u003ctavrel::fixture::Inner\u003e \u003e"},"omitEmpty":false}]})");
  EXPECT_EQ(*json::Marshal(reg.records.at("tavrel::fixture::Inner")),
            R"({"cpp":"tavrel::fixture::Inner","fields":[{"key":"name","type":"string","omitEmpty":false,"default":"x"}]})");
}

TEST(Contract, BindTypedDescribesWhatItDecodes) {
  bridge::Method m = bridge::BindTyped<std::vector<Inner>, std::string, Inner>(
      "TestService", "Echo", [](const Context&, std::string, Inner i) -> Result<std::vector<Inner>> { return std::vector{i}; });
  ASSERT_NE(m.describe, nullptr);
  bridge::schema::Registry reg;
  EXPECT_EQ(*json::Marshal(m.describe(reg)),
            R"({"args":["string",{"record":"tavrel::fixture::Inner"}],)"
            R"("result":{"list":{"record":"tavrel::fixture::Inner"}}})");
  EXPECT_EQ(bridge::Method{}.describe, nullptr);
}

}  // namespace
}  // namespace tavrel
