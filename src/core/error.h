#pragma once

// The program's error values: errors are returned (core::Result), never thrown, and recognised by
// identity (Error::is, sentinels) or by typed detail (Error::as), never by their text.
// Thread-safety: an Error is immutable and may be shared and copied across threads.

#include <expected>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace core {

// An error value. It carries a message, optionally the error it wraps (kept reachable like Go's %w), and
// optionally a typed detail that callers recover with as<T>. Copies share one immutable node, so a
// package-level error keeps its identity wherever it travels and is() compares nodes, not texts.
class Error {
 public:
  explicit Error(std::string message);
  // The message is the whole text; `cause` stays reachable through is() and as<T>().
  Error(std::string message, Error cause);

  // An error that carries a typed detail (for example an HTTP status) recoverable with as<T>().
  template <class T>
  static Error typed(T detail, std::string message);
  template <class T>
  static Error typed(T detail, std::string message, Error cause);

  const std::string& message() const { return node_->message; }
  const Error* cause() const { return node_->cause.get(); }

  // Whether this error or one it wraps is `target` itself (the same node, not an equal text).
  bool is(const Error& target) const;

  // The first detail of type T on the wrap chain, or null.
  template <class T>
  const T* as() const;

 private:
  struct Node {
    std::string message;
    std::unique_ptr<Error> cause;
    std::shared_ptr<const void> detail;
    const std::type_info* detailType = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static std::shared_ptr<Node> makeNode(std::string message, const Error* cause);

  std::shared_ptr<const Node> node_;
};

// A value or the error that took its place. [[nodiscard]]: a dropped result is a dropped error, so the
// compiler refuses it; discard one on purpose with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}  // NOLINT: a plain expected is the same value
};

// The failure half of a Result: `return fail("text");` or `return fail(err);`.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }

// Like fmt.Errorf("prefix%w", cause): the cause's text follows `prefix` and the cause stays reachable.
Error wrap(const std::string& prefix, const Error& cause);

template <class T>
Error Error::typed(T detail, std::string message) {
  auto node = makeNode(std::move(message), nullptr);
  node->detail = std::make_shared<const T>(std::move(detail));
  node->detailType = &typeid(T);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

template <class T>
Error Error::typed(T detail, std::string message, Error cause) {
  auto node = makeNode(std::move(message), &cause);
  node->detail = std::make_shared<const T>(std::move(detail));
  node->detailType = &typeid(T);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

template <class T>
const T* Error::as() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->detailType != nullptr && *e->node_->detailType == typeid(T)) {
      return static_cast<const T*>(e->node_->detail.get());
    }
  }
  return nullptr;
}

}  // namespace core
