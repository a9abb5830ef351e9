/*
 * Builds the shared nodes behind error values and searches a wrap chain by comparing node
 * pointers, so equal texts alone never match.
 */
#include "core/error.h"

namespace core {

std::shared_ptr<Error::Node> Error::makeNode(std::string message, const Error* cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  // Copying the cause copies only its pointer to the node, so is() still recognises it.
  if (cause != nullptr) node->cause = std::make_unique<Error>(*cause);
  return node;
}

Error::Error(std::string message) : node_(makeNode(std::move(message), nullptr)) {}

Error::Error(std::string message, Error cause) : node_(makeNode(std::move(message), &cause)) {}

bool Error::is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

Error wrap(const std::string& prefix, const Error& cause) { return Error(prefix + cause.message(), cause); }

}  // namespace core
