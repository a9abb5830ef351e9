/*
 * Cuts the text of values out of JSON without rebuilding them. rawMembers runs the reader with a
 * handler that counts nesting depth and records a view of each value at depth 1, while firstValue
 * returns the span the reader consumed. The views point into the caller's text, which must outlive
 * them.
 */
#include "core/json_raw.h"

#include "core/json_reader.h"

namespace core {

namespace {

// Notes where each member value of the outermost object begins and ends, by watching the nesting depth.
class MemberSpans final : public JsonEvents {
 public:
  bool null(std::string_view raw) override { return scalar(raw); }
  bool boolean(bool, std::string_view raw) override { return scalar(raw); }
  bool number(std::string_view raw) override { return scalar(raw); }
  bool string(std::string&, std::string_view raw) override { return scalar(raw); }
  bool startObject(std::string_view raw) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    return open(raw);
  }
  bool key(std::string& name, std::string_view) override {
    // Names of deeper members are dropped, so name_ still holds the outer member's name when its
    // container closes.
    if (depth_ == 1) name_ = std::move(name);
    return true;
  }
  bool endObject(std::string_view raw) override { return close(raw); }
  bool startArray(std::string_view raw) override {
    if (depth_ == 0) {
      refusal = "JSON value is not an object";
      return false;
    }
    return open(raw);
  }
  bool endArray(std::string_view raw) override { return close(raw); }

  std::vector<std::pair<std::string, std::string_view>> members;

 private:
  bool scalar(std::string_view raw) {
    if (depth_ == 0) {
      refusal = "JSON value is not an object";
      return false;
    }
    if (depth_ == 1) members.emplace_back(std::move(name_), raw);
    return true;
  }
  bool open(std::string_view raw) {
    if (depth_++ == 1) begin_ = raw.data();
    return true;
  }
  bool close(std::string_view raw) {
    // The + 1 takes in the closing bracket: for {"a":[1]} the view is [1]. When the outermost
    // object closes, the depth falls to 0 and nothing is recorded.
    if (--depth_ == 1) members.emplace_back(std::move(name_), std::string_view(begin_, raw.data() + 1 - begin_));
    return true;
  }

  std::size_t depth_ = 0;
  std::string name_;
  const char* begin_ = nullptr;
};

}  // namespace

Result<std::string_view> firstValue(std::string_view text) {
  JsonEvents syntaxOnly;
  return readJSONValue(text, syntaxOnly);
}

Result<std::vector<std::pair<std::string, std::string_view>>> rawMembers(std::string_view text) {
  MemberSpans spans;
  if (auto read = readJSONText(text, spans); !read) return fail(read.error());
  return std::move(spans.members);
}

}  // namespace core
