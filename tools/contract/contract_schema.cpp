// The page contract's schema (schema.hpp). The methods come from the
// program's own list of bound services (app/bound.hpp), made
// with nothing behind them: binding only captures what a call would reach,
// and no method is called here. The events are the table below, one entry
// per topic the core emits with the payload type it emits.
#include "contract_schema.hpp"

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/bound.hpp"
#include "bridge/schema.hpp"
#include "model/model.hpp"
#include "store/store.hpp"

namespace tavrel::contract {
namespace {

using bridge::schema::Describe;
using bridge::schema::Registry;

std::vector<bridge::Method> boundMethods(store::ProjectStore& store, app::projectLoader& loader) {
  app::BoundServiceParts parts;
  parts.store = &store;
  parts.loader = &loader;
  return app::BoundServices(parts);
}

struct Event {
  std::string topic;
  json::Value (*describe)(Registry&);
};

// Every topic the core emits (store/transactions.cpp, store/jobs.cpp, the
// session, toolchain and update hooks in app/), with its payload type.
std::vector<Event> events() {
  using namespace model;
  return {
      {"project:updated", &Describe<StateEvent<ProjectData>>},
      {"script:updated", &Describe<StateEvent<Script>>},
      {"clips:updated", &Describe<StateEvent<std::vector<Clip>>>},
      {"workflow:updated", &Describe<StateEvent<WorkflowState>>},
      {"job:progress", &Describe<JobProgress>},
      {"job:done", &Describe<JobTerminal>},
      {"job:cancelled", &Describe<JobTerminal>},
      {"job:error", &Describe<store::JobError>},
      {"auth:changed", &Describe<speech::SessionInfo>},
      {std::string(app::TopicToolFFmpeg), &Describe<ToolchainSnapshot>},
      {"update:changed", &Describe<updates::Snapshot>},
  };
}

// "tavrel::model::StateEvent<std::vector<tavrel::model::Clip> >" ->
// {"tavrel::model::StateEvent", ["std::vector<tavrel::model::Clip>"]}.
std::pair<std::string, std::vector<std::string>> splitTemplate(const std::string& s) {
  const size_t lt = s.find('<');
  if (lt == std::string::npos) return {s, {}};
  std::vector<std::string> args;
  int depth = 0;
  std::string cur;
  for (size_t i = lt + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') ++depth;
    if (c == '>' && depth-- == 0) break;
    if (c == ',' && depth == 0) {
      args.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  args.push_back(cur);
  for (auto& a : args) {
    while (!a.empty() && a.front() == ' ') a.erase(a.begin());
    while (!a.empty() && a.back() == ' ') a.pop_back();
  }
  return {s.substr(0, lt), args};
}

std::string lastPart(const std::string& q) {
  const size_t p = q.rfind("::");
  return p == std::string::npos ? q : q.substr(p + 2);
}

// The namespace right above the name, capitalised: "tavrel::prefs::Snapshot" -> "Prefs".
std::string ownNamespace(const std::string& q) {
  const size_t p = q.rfind("::");
  if (p == std::string::npos) return {};
  const size_t b = q.rfind("::", p - 1);
  std::string ns = q.substr(b == std::string::npos ? 0 : b + 2, p - (b == std::string::npos ? 0 : b + 2));
  if (!ns.empty()) ns[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(ns[0])));
  return ns;
}

// The page's name of a record: its own name, prefixed with its namespace
// where two records share one; a template's arguments follow "Of"
// (StateEvent<std::vector<Clip>> -> StateEventOfClipList).
class Namer {
 public:
  explicit Namer(const Registry& r) {
    std::map<std::string, std::set<std::string>> bases;  // short name -> the records' own names
    for (const auto& [key, _] : r.records) {
      const std::string base = splitTemplate(key).first;
      bases[lastPart(base)].insert(base);
    }
    for (const auto& [_, same] : bases)
      if (same.size() > 1) clash_.insert(same.begin(), same.end());
  }
  std::string name(const std::string& spelling) const {
    auto [base, args] = splitTemplate(spelling);
    if (base == "std::vector") return name(args.at(0)) + "List";
    if (base.starts_with("std::__cxx11::basic_string") || base == "std::string") return "String";
    std::string n = clash_.contains(base) ? ownNamespace(base) + lastPart(base) : lastPart(base);
    for (size_t i = 0; i < args.size(); ++i) n += (i == 0 ? "Of" : "And") + name(args[i]);
    return n;
  }

 private:
  std::set<std::string> clash_;
};

// `t` with every {"record": key} turned into {"record": name}.
json::Value named(const json::Value& t, const Namer& n) {
  if (t.isArray()) {
    json::Array out;
    for (const auto& e : t.asArray()) out.push_back(named(e, n));
    return out;
  }
  if (!t.isObject()) return t;
  json::Object out;
  for (const auto& [k, v] : t.asObject()) {
    if (k == "record") out.emplace_back(k, n.name(v.asString()));
    else out.emplace_back(k, named(v, n));
  }
  return out;
}

}  // namespace

Result<std::string> Schema() {
  Registry reg;
  store::Deps deps;
  deps.ConfigDir = "/nonexistent";  // never read: nothing is loaded
  auto store = store::ProjectStore::New(deps);
  app::projectLoader loader(*store);

  json::Array methods;
  std::set<uint32_t> ids;
  for (const auto& m : boundMethods(*store, loader)) {
    if (!m.describe) return Fail(errors::Errorf("contract: {} has no description", m.qualified()));
    if (!ids.insert(m.id()).second) return Fail(errors::Errorf("contract: the ID of {} is taken", m.qualified()));
    json::Value sig = m.describe(reg);
    json::Object o;
    o.emplace_back("service", m.service);
    o.emplace_back("name", m.name);
    o.emplace_back("id", uint64_t{m.id()});
    o.emplace_back("args", *sig.find("args"));
    o.emplace_back("result", *sig.find("result"));
    methods.emplace_back(std::move(o));
  }
  json::Array evs;
  for (const auto& e : events()) {
    json::Value payload = e.describe(reg);
    evs.emplace_back(json::Object{{"topic", e.topic}, {"payload", std::move(payload)}});
  }

  const Namer namer(reg);
  for (auto& m : methods) {
    for (auto& [k, v] : m.asObject())
      if (k == "args" || k == "result") v = named(v, namer);
  }
  for (auto& e : evs) {
    for (auto& [k, v] : e.asObject())
      if (k == "payload") v = named(v, namer);
  }
  std::map<std::string, json::Value> records;  // by page name, so the file reads in name order
  for (const auto& [key, rec] : reg.records) {
    json::Object o;
    for (const auto& [k, v] : rec.asObject()) {
      if (k != "fields") {
        o.emplace_back(k, v);
        continue;
      }
      json::Array fields;
      for (const auto& f : v.asArray()) {
        json::Object fo;
        for (const auto& [fk, fv] : f.asObject()) fo.emplace_back(fk, fk == "type" ? named(fv, namer) : fv);
        fields.emplace_back(std::move(fo));
      }
      o.emplace_back("fields", std::move(fields));
    }
    const std::string name = namer.name(key);
    if (records.contains(name)) return Fail(errors::Errorf("contract: two records named {}", name));
    records[name] = std::move(o);
  }
  json::Object recs;
  for (auto& [name, rec] : records) recs.emplace_back(name, std::move(rec));

  json::Object doc;
  doc.emplace_back("methods", std::move(methods));
  doc.emplace_back("events", std::move(evs));
  doc.emplace_back("records", std::move(recs));
  return json::Marshal(json::Value(std::move(doc)));
}

std::string Pretty(const std::string& compact) {
  auto doc = json::Parse(compact);
  std::string out = "{\n";
  bool firstSection = true;
  for (const auto& [section, v] : doc->asObject()) {
    out += firstSection ? "" : ",\n";
    firstSection = false;
    out += "  \"" + section + "\": ";
    if (v.isArray()) {
      out += "[\n";
      for (size_t i = 0; i < v.asArray().size(); ++i)
        out += "    " + *json::Marshal(v.asArray()[i]) + (i + 1 < v.asArray().size() ? ",\n" : "\n");
      out += "  ]";
    } else {
      out += "{\n";
      const auto& recs = v.asObject();
      for (size_t i = 0; i < recs.size(); ++i) {
        const auto& [name, rec] = recs[i];
        out += "    " + *json::Marshal(json::Value(name)) + ": {\n";
        out += "      \"cpp\": " + *json::Marshal(*rec.find("cpp")) + ",\n      \"fields\": [\n";
        const auto& fields = rec.find("fields")->isArray() ? rec.find("fields")->asArray() : json::Array{};
        for (size_t j = 0; j < fields.size(); ++j)
          out += "        " + *json::Marshal(fields[j]) + (j + 1 < fields.size() ? ",\n" : "\n");
        out += "      ]\n    }" + std::string(i + 1 < recs.size() ? ",\n" : "\n");
      }
      out += "  }";
    }
  }
  return out + "\n}\n";
}

}  // namespace tavrel::contract
