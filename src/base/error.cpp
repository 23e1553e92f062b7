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

Error WrapfImpl(Error cause, std::string_view format, fmt::format_args args) {
  // Substitute %w after formatting so that braces in the cause's message
  // are never read as format fields.
  std::string text = fmt::vformat(format, args);
  if (auto pos = text.find("%w"); pos != std::string::npos) text.replace(pos, 2, cause.message());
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
