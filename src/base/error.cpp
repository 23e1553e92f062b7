#include "base/error.hpp"

namespace tavrel {

struct ErrorAccess {
  using Node = Error::Node;
  static Error make(std::shared_ptr<const Node> n) { return Error(std::move(n)); }
  static const Node* node(const Error& e) { return e.node_.get(); }
};

Error::Error() : node_(std::make_shared<const Node>()) {}

namespace errors {

Error New(std::string message) {
  auto n = std::make_shared<ErrorAccess::Node>();
  n->message = std::move(message);
  return ErrorAccess::make(std::move(n));
}

Error Wrap(Error cause, std::string message) {
  auto n = std::make_shared<ErrorAccess::Node>();
  n->message = std::move(message);
  n->cause = std::make_shared<const Error>(std::move(cause));
  return ErrorAccess::make(std::move(n));
}

namespace {

// Rewrites the automatically numbered fields of a format text ("{}",
// "{:>4}") as explicit ones starting at `next`, so that the text can be
// formatted on its own with the arguments of the whole format. Explicit
// fields and "{{" / "}}" pass unchanged.
std::string numberFields(std::string_view format, size_t next) {
  std::string out;
  out.reserve(format.size() + 8);
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '{' && i + 1 < format.size() && format[i + 1] == '{') {
      out += "{{";
      ++i;
    } else if (c == '{' && i + 1 < format.size() && (format[i + 1] == '}' || format[i + 1] == ':')) {
      out += '{';
      out += std::to_string(next++);
    } else {
      out += c;
    }
  }
  return out;
}

// The number of automatically numbered fields in `format`.
size_t countAutoFields(std::string_view format) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '{') continue;
    if (format[i + 1] == '{') {
      ++i;
    } else if (format[i + 1] == '}' || format[i + 1] == ':') {
      ++n;
    }
  }
  return n;
}

}  // namespace

Error WrapfImpl(Error cause, std::string_view format, fmt::format_args args) {
  // The cause goes where the format says "%w": the two sides of it are
  // formatted apart, so neither braces in the cause's message nor a "%w"
  // inside an argument (a folder named "100%wool") is ever read as markup.
  const size_t at = format.find("%w");
  if (at == std::string_view::npos) return Wrap(std::move(cause), fmt::vformat(format, args));
  const std::string_view head = format.substr(0, at), tail = format.substr(at + 2);
  std::string text = fmt::vformat(head, args);
  text += cause.message();
  if (!tail.empty()) text += fmt::vformat(numberFields(tail, countAutoFields(head)), args);
  return Wrap(std::move(cause), std::move(text));
}

bool Is(const Error& err, const Error& target) {
  const auto* want = ErrorAccess::node(target);
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (ErrorAccess::node(*e) == want) return true;
  }
  return false;
}

Error WithPayloadImpl(std::string message, std::shared_ptr<const void> payload,
                      const std::type_info& type, const Error* cause) {
  auto n = std::make_shared<ErrorAccess::Node>();
  n->message = std::move(message);
  n->payload = std::move(payload);
  n->payloadType = &type;
  if (cause) n->cause = std::make_shared<const Error>(*cause);
  return ErrorAccess::make(std::move(n));
}

const void* AsImpl(const Error& err, const std::type_info& type) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const auto* n = ErrorAccess::node(*e);
    if (n->payloadType && *n->payloadType == type) return n->payload.get();
  }
  return nullptr;
}

}  // namespace errors
}  // namespace tavrel
